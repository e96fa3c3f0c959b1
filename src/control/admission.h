// The admission rule of a turn, apart from the controller so that every combination
// of run states can be read off one table.
#pragma once

#include <cstddef>

namespace kestrune::control {

enum AdmissionResult : int {
  kAccepted = 0,
  kQueued = 1,
  kRunning = 2,
  kBlockedByRewind = 3,
  kClosed = 4,
  kQueueFull = 5
};

inline constexpr size_t kMaxParkedTurns = 32;

struct AdmissionState {
  bool closed = false;
  bool rewinding = false;
  bool running = false;
  bool finishing = false;
  size_t parked = 0;
};

// kAccepted starts the turn, kQueued parks it, anything else refuses it. A turn that
// may wait parks behind a running one; every turn parks behind a finishing one,
// unless it must start at once (immediate), which is then refused as running.
constexpr int decideAdmission(const AdmissionState& s, bool may_wait, bool immediate) {
  if (s.closed) return kClosed;
  if (s.rewinding) return kBlockedByRewind;
  if (immediate && (s.running || s.finishing)) return kRunning;
  if (s.running && !may_wait) return kRunning;
  if (!s.running && !s.finishing) return kAccepted;
  return s.parked >= kMaxParkedTurns ? kQueueFull : kQueued;
}

}  // namespace kestrune::control
