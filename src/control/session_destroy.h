// What the host holds while the background jobs of a session it ends are torn down:
// a wait bounded by the grace period, a wait without bound, and the word that the
// destruction is complete; and the removal of what an ended session leaves on disk.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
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

// Removes what a session owns beside its transcript and the transcript itself: its
// sidecars, checkpoints, job artifacts, sub-agents and workers, then its clean-up
// marker. Missing ones are no error; the first failure is returned.
Error RemoveSessionArtifacts(std::string_view path);

}  // namespace kestrune::control
