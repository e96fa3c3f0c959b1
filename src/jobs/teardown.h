// The records of tearing down a session's jobs and of closing a job manager: which
// jobs were waited for and which had not stopped when the wait gave up.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "jobs/done_signal.h"

namespace kestrune::jobs {

struct TeardownJob {
  std::string id;
  std::string kind;
  std::string label;
  // How long the wait had lasted when it gave up; 0 before that.
  std::chrono::nanoseconds waited{0};
};

// What BeginDestroySession hands back: the session's jobs to wait for, in start order.
class SessionTeardown {
 public:
  std::string session_id;

  // Whether there is anything to wait for.
  bool Async() const { return !targets_.empty(); }
  // Every target's settled signal, in target order.
  std::vector<DoneSignalPtr> DoneChannels() const;

 private:
  friend class Manager;
  struct Target {
    TeardownJob info;
    DoneSignalPtr done;
  };
  std::vector<Target> targets_;
};

struct TeardownResult {
  // The targets not yet settled when the wait ended.
  std::vector<TeardownJob> timed_out;
  bool HasTimedOut() const { return !timed_out.empty(); }
};

}  // namespace kestrune::jobs
