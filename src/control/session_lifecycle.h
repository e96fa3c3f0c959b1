// Making, clearing and resuming the session the controller works on, with the names
// they are made from (the label, the session directory, the system prompt and the
// workspace root) and the teardown of an ended session's background jobs.
//
//   SessionLifecycle life(std::move(parts));
//   life.NewSession();        // a new file, an empty conversation
//   life.ClearSession();      // the same, and the old session's files go
//   life.Resume(session, p);  // a saved conversation, its leftovers repaired
//
// Its only state of its own is the teardown grace a test sets, read and set whole; it
// takes no lock of its own. A change of the session takes the writer lifecycle, then
// the lease (bound_session.h, binding_publication.h), in the session's order, and
// tells every part that follows the binding through the publication.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/session_api.h"
#include "control/session_destroy.h"

namespace kestrune {
class Clock;
class TaskGroup;
}  // namespace kestrune
namespace kestrune::agent {
class Session;
}
namespace kestrune::event {
class Sink;
}
namespace kestrune::jobs {
class Manager;
}

namespace kestrune::control {

class BindingPublication;
class BoundSession;
class GoalBinding;
class GuardianSession;
class InterruptedTurns;
class SessionHooks;
class SnapshotPipeline;
class TurnAdmission;

class SessionLifecycle final : public SessionTeardown {
 public:
  // What the owner is handed; the raw pointers must outlive it.
  struct Parts {
    std::string label, system_prompt, session_dir, workspace_root;
    // False without a conversation: a new or cleared session then changes nothing.
    bool converses = false;
    BoundSession* bound = nullptr;
    BindingPublication* publication = nullptr;
    SnapshotPipeline* saves = nullptr;
    // Busy while a turn or a rewind runs: no session is made or cleared meanwhile.
    const TurnAdmission* admission = nullptr;
    // May be null.
    std::shared_ptr<SessionHooks> hooks;
    // Forgets the planner's conversation; may be null.
    std::function<void()> reset_planner;
    // Starts the new conversation's turns afresh (the turn count, the session-start
    // hook); may be null.
    std::function<void()> restart_session;
    // May be null.
    std::shared_ptr<GoalBinding> goals;
    std::shared_ptr<GuardianSession> guardian;
    // What a resume repairs; may be null.
    std::unique_ptr<InterruptedTurns> interrupted;
    // The background jobs; null: there are none to tear down.
    std::shared_ptr<jobs::Manager> jobs;
    // Where a cleared session's files are deleted once its jobs have stopped.
    std::shared_ptr<TaskGroup> tasks;
    // Told when that deletion fails.
    std::shared_ptr<event::Sink> sink;
  };
  explicit SessionLifecycle(Parts parts);
  ~SessionLifecycle() override;
  SessionLifecycle(const SessionLifecycle&) = delete;
  SessionLifecycle& operator=(const SessionLifecycle&) = delete;

  const std::string& Label() const { return parts_.label; }
  const std::string& WorkspaceRoot() const { return parts_.workspace_root; }
  const std::string& SessionDir() const { return parts_.session_dir; }
  jobs::Manager* Jobs() const { return parts_.jobs.get(); }
  // The path the session is bound to now.
  std::string SessionPath() const;
  // The same once every follower of the move that bound it was told.
  std::string SettledSessionPath() const;

  // Binds a path without touching the transcript; a lease that cannot be had leaves
  // the binding and says so.
  void SetSessionPath(std::string_view path);
  // A new path in the session directory when none is bound.
  void EnsureSessionPath();
  Error NewSession();
  Error ClearSession();
  void Resume(std::shared_ptr<agent::Session> session, std::string_view path);

  SessionDestroyHandle BeginDestroySession(std::string_view path);
  bool IsDestroyingSession(std::string_view path) const;
  // Finishes the deletions a marker in session_dir says were cut off.
  Error ReconcileCleanupPending(std::string_view session_dir) const;
  // How long a cleared session's jobs may take to stop; zero: the job manager's.
  void SetTeardownGrace(std::chrono::nanoseconds grace) override;
  // The clock a cold resume is judged by; null: the system clock.
  void SetClock(const Clock* clock);

 private:
  bool hasUnfinishedJobs(std::string_view path) const;
  void startConversation();
  void startClearCleanup(SessionDestroyHandle handle, std::string old_path);

  const Parts parts_;
  std::atomic<std::chrono::nanoseconds> teardown_grace_{std::chrono::nanoseconds{0}};
};

}  // namespace kestrune::control
