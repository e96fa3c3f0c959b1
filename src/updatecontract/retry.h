// How long the updater waits before it tries a transient fetch again.
#pragma once

#include <chrono>
#include <functional>

namespace kestrune::updatecontract {

// From the number of the attempt that just failed (1, 2, ...) to the pause before
// the next one.
using RetryDelay = std::function<std::chrono::milliseconds(int attempt)>;

// attempt × 500 ms.
inline std::chrono::milliseconds DefaultRetryDelay(int attempt) {
  return std::chrono::milliseconds(500) * attempt;
}

// A transient fetch is tried at most this often.
inline constexpr int kMaxAttempts = 3;

}  // namespace kestrune::updatecontract
