// Closing a session: admission closes for good, the running turn is cancelled and
// waited for, the background jobs stop, the session-end hook and the cleanup run once.
// It holds what only the close uses (the cleanup, the reject service it retires and
// closes, the mark that the first close has begun) and is handed the rest.
//
//   SessionClose::Parts parts;
//   parts.bound = &bound;  parts.admission = &admission;  parts.closing = flag;  ...
//   SessionClose close(std::move(parts));
//   close.Close(/*run_session_end_hook=*/true, /*async_jobs=*/false);  // a second does nothing
//
// It takes no lock of its own: the writer lifecycle and the lease are the bound
// session's, and the mark is set whole.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "control/session_abilities.h"

namespace kestrune::jobs {
class Manager;
}

namespace kestrune::control {

class BoundSession;
class HostCallbacks;
class RejectService;
class TurnAdmission;

class SessionClose : public ForegroundQuiescer {
 public:
  // What the close is handed; the raw pointers must outlive it.
  struct Parts {
    BoundSession* bound = nullptr;
    TurnAdmission* admission = nullptr;
    // Drops the questions and approvals waiting for the person.
    std::function<void()> drop_prompts;
    // Whether the session started, so that its end is told; the hook itself, none
    // without hooks.
    std::function<bool()> started;
    std::function<void()> session_end;
    // The host's binding-changed handler is told that the binding goes.
    HostCallbacks* host = nullptr;
    std::shared_ptr<jobs::Manager> jobs;                // may be null
    std::shared_ptr<RejectService> reject;              // may be null
    std::function<void()> cleanup;                      // may be empty
    // Set by the first close; shared with whatever must know the session is closing.
    std::shared_ptr<std::atomic<bool>> closing;
  };
  explicit SessionClose(Parts parts);
  SessionClose(const SessionClose&) = delete;
  SessionClose& operator=(const SessionClose&) = delete;

  // Only the first close goes past the closing mark; with async_jobs the jobs are told
  // to stop without waiting for them.
  void Close(bool run_session_end_hook, bool async_jobs);
  // Admission closes (after a rewind in progress), the parked turns' bodies never run,
  // the prompts go, the running turn is cancelled and waited for.
  void QuiesceForeground() override;
  bool Closing() const { return parts_.closing->load(); }

 private:
  const Parts parts_;
};

}  // namespace kestrune::control
