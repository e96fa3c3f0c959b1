// What the host holds while the background jobs of a session it ends are torn down:
// a wait bounded by the grace period, a wait without bound, and the word that the
// destruction is complete.
#pragma once

#include <functional>

#include "jobs/teardown.h"

namespace kestrune::control {

struct SessionDestroyHandle {
  // The jobs that had not stopped when the grace period ran out.
  std::function<jobs::TeardownResult()> Wait = [] { return jobs::TeardownResult{}; };
  std::function<void()> WaitAll = [] {};
  std::function<void()> Finish = [] {};
  // Some jobs were still running: the files must wait for them.
  bool Async = false;
};

}  // namespace kestrune::control
