// What the page does to the active tab's conversation as a whole: a fresh session
// beside the old one, the clear of the session's files in place, the compaction of
// its context, its fork at a checkpoint into a new tab and the summaries of a part of
// it. A reset replaces the tab's session under its controller lock, and a busy one
// gets a new runtime first; the teardown of the session's jobs, the clean-up of the
// cleared files and the delayed removals it joins are the removal steps'
// (runtime_removal_steps.h), shared with the deletions.
//
//   SessionResets& resets = app.tab_ends().resets();
//   TRY(resets.ClearSession());
//   TabMeta forked = TRY(resets.Fork(turn));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune {
class Context;
}  // namespace kestrune
namespace kestrune::agent {
class SessionLease;
}  // namespace kestrune::agent
namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control
namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

// The kind of the refusal of a clear whose tab closed while it ran; callers test for
// it with Error::Is, since its words are in the interface's language.
inline const Error kErrClearSessionStale =
    Error::New("clear session became stale because the tab was closed");
// That refusal, said in the interface's language, with kErrClearSessionStale as its cause.
Error ClearSessionStaleRefusal();

class AppEvents;
class DetachedRuntimes;
class DynamicIsland;
class PromptHistory;
class RuntimeRemovalSteps;
class SessionBindings;
class SessionsService;
class TabControllerBuilds;
class TabEventRoute;
class TabOpening;
class TabRebuildHost;
class TabRegistry;
class TabRestore;
class TabSnapshots;
class TabTurns;
class TelemetryRetries;
class UsageOverviewFence;
struct TabMeta;
struct WorkspaceTab;

class SessionResets {
 public:
  // The owners a reset reaches besides the registry: the workspace check of the turn
  // path, the controller builds and leases, the detached runtimes' telemetry flush,
  // the tab's binding, the retries of a given-up session's usage record, the
  // composer's prompt history, the usage overview's fence, the new tab record of a
  // fork with its autosave and meta, the page's events, the topics of the sessions
  // service and the route a replaced runtime's events take. All must outlive it.
  struct Owners {
    TabTurns& turns;
    TabControllerBuilds& builds;
    DetachedRuntimes& detached;
    SessionBindings& bindings;
    TelemetryRetries& telemetry_retries;
    PromptHistory& prompt_history;
    UsageOverviewFence& overview;
    TabRestore& restore;
    TabSnapshots& snapshots;
    TabOpening& opening;
    AppEvents& events;
    SessionsService& sessions;
    TabEventRoute& route;
  };
  // What the resets read when they run: the wait for a stopped controller, which the
  // deletions and shutdown share, the window and the island, which start later.
  struct Options {
    // Waits for a cancelled controller to stop running; never under the App lock
    // (DetachedRuntimes::WaitCancelledControllerStopped).
    std::function<Error(const control::SessionAPI* ctrl)> wait_cancelled_stopped;
    // The window a replaced runtime's events go to; none before the shell starts.
    std::function<shell::Window*()> window;
    // The island told about a tab whose session changed; none without one.
    std::function<DynamicIsland*()> island;
  };
  // host gives what the builds and the tabs file need under the registry's lock,
  // runtime_steps the session's teardown, its files' clean-up and the delayed
  // removals; registry's mutex is the App lock. All must outlive the resets.
  SessionResets(TabRegistry& registry, TabRebuildHost& host, RuntimeRemovalSteps& runtime_steps, Owners owners,
                Options options);
  // The resets follow the tabs whose controllers moved on their own until they go.
  ~SessionResets();
  SessionResets(const SessionResets&) = delete;
  SessionResets& operator=(const SessionResets&) = delete;

  // The tab of that id takes the session its controller moved to by itself ("/new",
  // "/clear", "/branch", "/switch" typed to it), as a reset of the page moves it: its
  // writer lease, usage record, event identity, topic, binding, meta and tabs file,
  // and the page hears of it ("session:moved"). A session another runtime holds is
  // not taken: the controller goes back to the tab's own and says so. held: the caller
  // holds the tab's controller lock, else it is taken here for writing, so that this
  // runs after the command that moved the controller let go (session_resets_follow.cpp).
  void FollowControllerSession(const std::string& tab_id, bool held);

  // New, cleared and compacted sessions of the active tab (session_reset*.cpp).
  // NewSession keeps the old transcript on disk and gives the tab a fresh topic;
  // ClearSession destroys the session's files and goes on in a fresh file under the
  // same topic, building a new runtime when the old one still has work in flight;
  // Compact asks the session to compact its context.
  Error NewSession();
  Error ClearSession();
  Error Compact();
  // The App's lease check (TabControllerBuilds::LeaseCheck).
  using LeaseCheck = std::function<Error(WorkspaceTab& tab, std::string_view path)>;
  // The steps that tests replace to inject faults; each unset one runs the normal step.
  struct SessionResetSteps {
    LeaseCheck new_session_ensure_lease;
    LeaseCheck inactive_clear_ensure_lease;
    std::function<Error(const std::string& path)> inactive_clear_remove_telemetry;
    LeaseCheck active_clear_ensure_session_lease;
    std::function<Error(const std::string& session_path)> active_clear_remove_artifacts;
    std::function<Error(const std::string& session_path, const std::string& operation)>
        active_clear_mark_cleanup_pending;
  };
  void SetSessionResetSteps(SessionResetSteps steps) { session_reset_steps_ = std::move(steps); }
  // The steps set last. The removal steps' cleanup-pending mark, which every removal
  // shares, runs active_clear_mark_cleanup_pending when it is set.
  const SessionResetSteps& session_reset_steps() const { return session_reset_steps_; }
  // Fork and summarise (session_resets_tab_fork.cpp), on the active tab. Fork copies its
  // conversation up to the checkpoint of turn into a new session, opens that in a new
  // active tab under a new topic and starts its build; the entry is empty when there
  // is no active tab with a controller. The summaries replace the conversation from,
  // or before, a message index by one summary message.
  Result<TabMeta> Fork(int64_t turn);
  Error SummarizeFrom(int64_t index);
  Error SummarizeUpTo(int64_t index);

  // The bound methods above by name, added to m (session_resets_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  struct ResetOpening;
  Result<ResetOpening> OpenSessionReset(bool clear, std::unique_lock<std::shared_mutex>& hold);
  Error NewSessionLocked(ResetOpening& o);
  Error ClearQuietSessionLocked(ResetOpening& o);
  Error ClearActiveSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                                  const std::shared_ptr<control::SessionAPI>& ctrl);
  friend class ActiveClear;
  // What a tab's session became: a new one, the cleared one's successor, or one there
  // already (a branch, a switch).
  enum class SessionMove { kNew, kCleared, kExisting };
  Error AdoptSessionMove(const std::shared_ptr<WorkspaceTab>& tab, const std::string& old_path,
                         const std::string& path, std::unique_ptr<agent::SessionLease>& lease, SessionMove move,
                         bool keep_queued = false);
  // False when the tab has no working controller to follow yet (a build of it under
  // way): the move stays marked for whoever takes the controller lock next.
  bool FollowControllerSessionHeld(const std::shared_ptr<WorkspaceTab>& tab);
  // Gives the tab a new topic titled "新的会话", indexed under its scope and root
  // (session_resets_topic.cpp).
  void AssignFreshSessionTopic(const std::shared_ptr<WorkspaceTab>& tab);
  using SummarizeOp = Error (control::SessionAPI::*)(const Context&, int64_t);
  Error SummarizeActiveTab(SummarizeOp op, int64_t index);

  TabRegistry& registry_;
  TabRebuildHost& host_;
  RuntimeRemovalSteps& runtime_steps_;
  Owners owners_;
  Options options_;
  SessionResetSteps session_reset_steps_;
};

}  // namespace kestrune::desktop
