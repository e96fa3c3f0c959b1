// Waiting for a cancelled session to stop running, bounded so that a session that
// never stops cannot hold the program's end.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control

namespace kestrune::desktop {

struct StopWait {
  std::chrono::milliseconds poll{10};
  std::chrono::milliseconds limit{5000};
  // How a poll pauses; tests give one that only counts.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Polls Running; after limit of pauses fails with "timed out waiting for cancelled
// session work to stop". No controller is stopped.
Error WaitControllerStopped(const control::SessionAPI* ctrl, const StopWait& wait = {});

}  // namespace kestrune::desktop
