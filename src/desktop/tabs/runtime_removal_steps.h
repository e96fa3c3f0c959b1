// The steps that take runtimes down, shared by the deletion of a session, the trash
// of a topic, the removal of a workspace, the clear of a busy session and the close
// of a tab: the runtimes of a session or a topic taken out of the App (and put back
// when their preparation fails), saved and stopped, their session's background jobs
// torn down, their controllers closed, the tab a removal opens when it left none, the
// delayed removal of a session whose jobs outlived their grace, and the clean-up of a
// session's files with its cleanup-pending mark. It holds the runtime-removal lock,
// which the removals, closes and prunings hold around these steps, and the delayed
// removals, which the App waits for before its state goes; the App lock is the tab
// registry's mutex.
//
//   RuntimeRemovalSteps& steps = app.tab_ends().removal_steps();
//   std::lock_guard removal(steps.runtime_removal_mutex());
//   RemovedRuntimeBindings taken = steps.RemoveSessionRuntimeBindings(dir, path);
//   TRY(steps.PrepareRemovedSessionRuntimesOrUndo(taken.removed));  // saved and stopped
//   steps.CloseRemovedSessionRuntimes(taken.removed, false, nullptr);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::i18n {
struct Text;
}  // namespace kestrune::i18n
namespace kestrune::agent {
class SessionLease;
}  // namespace kestrune::agent
namespace kestrune::control {
class SessionAPI;
struct SessionDestroyHandle;
}  // namespace kestrune::control

namespace kestrune::desktop {

class DetachedRuntimes;
class DynamicIsland;
class GuardedTasks;
struct RemovalFallbackTarget;
struct RemovedRuntimeBindings;
struct RemovedSessionRuntime;
class SessionBindings;
class SessionsService;
class TabControllerBuilds;
struct TabMeta;
class TabOpening;
class TabRebuildHost;
class TabRegistry;
class TabRestore;
class TabSnapshots;
class TabsFileStore;
class TelemetryRetries;
class UsageOverviewFence;
class UserConfigWrites;
struct WorkspaceTab;
// The name it has where it is defined (session_removal.h).
using RemovedSessionRuntimes = std::vector<RemovedSessionRuntime>;

class RuntimeRemovalSteps {
 public:
  // The controllers and tabs a removal has closed already, so that none is closed twice.
  using ClosedControllers = std::set<const control::SessionAPI*>;
  using ClosedTabs = std::set<const WorkspaceTab*>;
  using DestroyHandles = std::vector<control::SessionDestroyHandle>;

  // What the App does for it beyond its public face.
  struct Options {
    // Waits for a cancelled controller to stop running; never under the App lock
    // (DetachedRuntimes::WaitCancelledControllerStopped).
    std::function<Error(const control::SessionAPI* ctrl)> wait_cancelled_controller_stopped;
    // Gives back the tab's reference on its workspace's shared host; the caller holds
    // the App lock for writing (AppTabHost::ReleaseTabSharedHostLocked).
    std::function<void(WorkspaceTab& tab)> release_tab_shared_host_locked;
    // Opens the topic and keeps only its tab in a single-surface layout
    // (TabClosing::ActivateTopic).
    std::function<Result<TabMeta>(std::string_view scope, std::string_view root, std::string_view topic_id,
                                  std::string_view session_path)>
        activate_topic;
    // The test's cleanup-pending mark of the resets, empty for the normal one
    // (SessionResets::SessionResetSteps::active_clear_mark_cleanup_pending).
    std::function<std::function<Error(const std::string& session_path, const std::string& operation)>()>
        cleanup_pending_mark;
    // The test's grace before a session's jobs are torn down, none for the normal one
    // (Removals::RemovalSteps::teardown_grace).
    std::function<std::optional<std::chrono::nanoseconds>()> teardown_grace;
    // The floating window; null when the program has none.
    std::function<DynamicIsland*()> island;
  };
  // The owners a removal step reaches: the tabs file's write, the session directories,
  // the detached runtimes' usage records, the snapshots' autosave quiesce, the
  // telemetry retries, the openings and new tab records, the usage overview's fence,
  // the layout, the sessions service and the tab builds.
  struct Owners {
    TabsFileStore& tabs_file;
    SessionBindings& bindings;
    DetachedRuntimes& detached;
    TabSnapshots& snapshots;
    TelemetryRetries& telemetry_retries;
    TabOpening& opening;
    TabRestore& restore;
    UsageOverviewFence& overview;
    UserConfigWrites& writes;
    SessionsService& sessions;
    TabControllerBuilds& builds;
  };
  // host gives the tabs file under the App lock, the workspace-change snapshot's close
  // and the lease's release; registry's mutex is the App lock. All of them and the
  // owners must outlive it.
  RuntimeRemovalSteps(TabRegistry& registry, TabRebuildHost& host, const Owners& owners, Options options);
  RuntimeRemovalSteps(const RuntimeRemovalSteps&) = delete;
  RuntimeRemovalSteps& operator=(const RuntimeRemovalSteps&) = delete;
  // Waits for the delayed removals.
  ~RuntimeRemovalSteps();

  // Keeps the closes, the single-surface prunings and the removals (removals.h) from
  // overlapping; it comes before every tab controller lock.
  std::mutex& runtime_removal_mutex() { return runtime_removal_mu_; }

  // The removal blocks of sessions and topics (session_removal_*.cpp). The caller
  // holds the runtime-removal lock and not the App lock throughout.
  // The runtimes bound to the session, or to the topic, taken out of the App.
  RemovedRuntimeBindings RemoveSessionRuntimeBindings(const std::string& dir, const std::string& path);
  RemovedRuntimeBindings RemoveTopicRuntimeBindings(const std::string& topic_id);
  // Saves and stops the runtimes taken out; on failure the prepared ones are closed
  // and the others put back before the error returns.
  Error PrepareRemovedSessionRuntimesOrUndo(const RemovedSessionRuntimes& removed);
  // The teardown of the session's background jobs in every controller of its
  // directory and in those of the runtimes taken out for it.
  DestroyHandles DestroyHandlesForSession(const std::string& dir, const std::string& path,
                                          const RemovedSessionRuntimes& removed);
  // The teardown in one controller, with the removals' teardown grace when a test set one.
  control::SessionDestroyHandle BeginDestroyOn(control::SessionAPI& ctrl, const std::string& path);
  // Whether a job is still running after each handle's grace; then Finish of each.
  bool WaitSessionDestroyHandles(const DestroyHandles& handles);
  static void FinishSessionDestroyHandles(const DestroyHandles& handles);
  // Closing the runtimes taken out: those of one session once its jobs were torn
  // down, and all of them.
  void CloseRemovedSessionRuntimesForSessionAfterDestroy(const RemovedSessionRuntimes& removed,
                                                         const std::string& dir, const std::string& path,
                                                         ClosedControllers& closed);
  void CloseRemovedSessionRuntimes(const RemovedSessionRuntimes& removed, bool after_destroy,
                                   ClosedControllers* closed_ctrls);
  // The island forgets the runtimes taken out.
  void InvalidateDynamicIslandRemoved(const RemovedSessionRuntimes& removed);
  // The target of a deleted session's fallback, and the tab opened when a removal
  // left none (runtime_removal_steps_fallback.cpp).
  RemovalFallbackTarget SessionDeleteFallbackTarget(RemovalFallbackTarget target) const;
  Error OpenFallbackRuntime(const RemovalFallbackTarget& target);

  // One delayed removal of a session whose jobs outlived their grace (the trash of a
  // deletion, the cleanup of a clear): once every job of the handles ended, remove
  // runs (its failure logged as failure), the handles are finished, done runs, and the
  // lease, when there is one, is released last.
  struct DelayedSessionRemoval {
    std::string label;
    std::string path;
    DestroyHandles handles;
    std::function<Error()> remove;
    std::string failure;
    std::function<void()> done;
    std::unique_ptr<agent::SessionLease> lease;
  };
  void StartDelayedSessionRemoval(DelayedSessionRemoval removal);
  // The cleanup of a busy clear among them (session_resets.h): after the handles' jobs
  // all ended, remove run, the handles finished, then done (may be empty), and the
  // lease (may be null) released last.
  void StartDelayedSessionCleanup(std::string old_path, DestroyHandles handles, std::function<Error()> remove,
                                  std::unique_ptr<agent::SessionLease> lease, std::function<void()> done);
  // Waits for the delayed removals started so far: the cleanups of busy clears and
  // the trashes of deletions run as one set of tasks.
  void WaitSessionCleanups();

  // The clean-up of session files that the clears, the deletions and the builder share
  // (runtime_removal_steps_artifacts.cpp).
  // Removes every file a session owns, its sub-agent sessions and worker artifacts,
  // then its cleanup-pending mark; a blank path does nothing.
  static Error RemoveDesktopSessionArtifacts(std::string_view session_path);
  // After a failed removal: err in frame (a "…: %w" entry), with the session marked
  // cleanup-pending for intent (a failing mark joins "mark <intent> cleanup pending:
  // ..."); both are said in the interface's language, the intent stored as its code.
  Error CleanupIntentAfterMutation(const std::string& session_path, std::string_view intent,
                                   const i18n::Text& frame, const Error& err);
  Error MarkCleanupPendingWithOverviewFence(const std::string& session_path, std::string_view intent);
  // The builder's reconciler: finishes the removals that the session directory's
  // cleanup-pending marks still announce.
  static Error ReconcileDesktopCleanupPending(const std::string& session_dir);

  // The close of a tab's runtime (tab_close.cpp).
  // Sets removed and hands back the pending build's cancel, to be called without the
  // App lock; the caller holds it for writing.
  static CancelFunc MarkTabRemovedLocked(WorkspaceTab& tab);
  // Marks the tab removed and takes it out of the registry; a running build gives
  // up at its next check. The closing of tabs builds on this (tab_build.cpp).
  void MarkTabRemoved(const std::shared_ptr<WorkspaceTab>& tab);
  // The usage record written (else handed to a retry owner), the controller closed,
  // the sink retired and the lease released.
  void CloseTabRuntime(const std::shared_ptr<WorkspaceTab>& tab);
  // Quiesces autosave, cancels and closes ctrl and gives back the shared host.
  void ShutTabController(const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl);

 private:
  RemovedRuntimeBindings TakeOutRuntimesLocked(
      const std::function<bool(const WorkspaceTab&, RemovedSessionRuntime&)>& match);
  void RestoreRemovedSessionRuntimeBindings(const RemovedSessionRuntimes& removed);
  // Whether the runtimes were prepared (then they are closed on failure, else put back).
  struct RemovalPreparation {
    bool prepared = false;
    Error err;
  };
  RemovalPreparation PrepareRemovedSessionRuntimes(const RemovedSessionRuntimes& removed);
  // After a failed preparation: prepared runtimes are closed, the others put back.
  void UndoFailedRemovalPreparation(const RemovedSessionRuntimes& removed, const RemovalPreparation& prep);
  DestroyHandles BeginDestroySessionJobs(const std::string& dir, const std::string& path);
  static void WaitAllSessionDestroyHandles(const DestroyHandles& handles);
  void CloseRemovedSessionRuntime(ClosedControllers* closed_ctrls, ClosedTabs* closed_tabs,
                                  bool after_destroy, const RemovedSessionRuntime& r);
  Error OpenTransientBlankRuntime(std::string_view scope, std::string_view root);

  TabRegistry& registry_;
  TabRebuildHost& host_;
  TabsFileStore& tabs_file_;
  SessionBindings& bindings_;
  DetachedRuntimes& detached_;
  TabSnapshots& snapshots_;
  TelemetryRetries& telemetry_retries_;
  TabOpening& opening_;
  TabRestore& restore_;
  UsageOverviewFence& overview_;
  UserConfigWrites& writes_;
  SessionsService& sessions_;
  TabControllerBuilds& builds_;
  Options options_;
  std::mutex runtime_removal_mu_;
  // The delayed removals of StartDelayedSessionRemoval; last, so that they end before
  // anything they use goes.
  std::unique_ptr<GuardedTasks> delayed_removals_;
};

}  // namespace kestrune::desktop
