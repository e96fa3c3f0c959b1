// Runtimes that outlive their tab. A busy runtime keeps running without a visible
// tab, filed in the registry's detached-runtime map under its canonical session path
// with its writer lease, until its work is done, a tab opens its session again or the
// session is removed; the sessions whose detached runtime is ending are held here,
// so that a resume waits for that end instead of meeting the lease. The recovery
// handlers follow the runtime from holder to holder. It holds how a cancelled
// controller is waited for, which the removals, the clears and the shutdown wait with
// too, so that it outlives the tabs' tasks its idle ends run among. The tabs and the
// App lock are the registry's; the snapshots, the leases and the tabs file are owners
// the App makes after it, reached as steps, and the rebuild host it hands out.
//
//   DetachedRuntimes& detached = app.tab_runtimes().detached();
//   if (!detached.DetachSessionRuntime(tab)) CloseIdleRuntime(tab);
//   detached.AttachExistingSessionRuntime(next, session_path, app.window());
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/session_recovery_handlers.h"
#include "desktop/tabs/wait_stopped.h"

namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control
namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class PromptHistory;
class SessionsService;
class TabControllerBuilds;
class TabEventRoute;
class TabRebuildHost;
class TabRegistry;
class TabSnapshots;
class TabsFileStore;
class TelemetryRetries;
struct WorkspaceTab;
namespace telemetry {
class TabTelemetry;
}  // namespace telemetry

class DetachedRuntimes {
 public:
  // What the App does for it, and the owners it makes after it, each reached only
  // when a runtime is detached, ended or recovered, so those may still be missing
  // while it is made.
  struct Options {
    // Runs fn as one of the tabs' tasks, which end before the App's state goes.
    std::function<void(std::string label, std::function<void()> fn)> go;
    // Gives back the tab's reference on its workspace's shared host; the caller
    // holds the registry's lock for writing.
    std::function<void(WorkspaceTab& tab)> release_tab_shared_host_locked;
    // The snapshots and autosave of a holder, the tabs file's strict write, the
    // leases, the telemetry retries of an ended runtime, the page's events and the
    // composer's prompt history.
    std::function<TabSnapshots&()> snapshots;
    std::function<TabsFileStore&()> tabs_file;
    std::function<TabControllerBuilds&()> builds;
    std::function<TelemetryRetries&()> telemetry_retries;
    std::function<AppEvents&()> events;
    std::function<PromptHistory&()> prompt_history;
    // The usage overview's fence while a session is recovered: its end is returned.
    std::function<std::function<void()>()> begin_overview_hard_invalidation;
  };
  // sessions titles a recovered topic; route is where a detached or handed-over
  // runtime's events go; host gives the steps under the registry's lock; registry's
  // mutex is the App lock. All must outlive it.
  DetachedRuntimes(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions,
                   TabEventRoute& route, Options options);
  DetachedRuntimes(const DetachedRuntimes&) = delete;
  DetachedRuntimes& operator=(const DetachedRuntimes&) = delete;

  // Every operation below takes the App lock itself unless it ends in Locked.
  //
  // Detach on removal or close: the tab itself is filed, leaving tabs and the tab
  // order in the same write hold so that its events, telemetry and autosave always
  // find their holder (the active tab is not changed; the closer picks a successor).
  // False, with nothing changed, without a tab, a controller or a session path, or
  // when the tab is no longer registered; then the caller ends the runtime as usual.
  // When only the telemetry write fails, the unsaved record goes to a telemetry retry
  // owner and the runtime is detached all the same. The page hears nothing more of it.
  bool DetachSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab);
  // DetachSessionRuntime for a caller holding mu_ for writing; the caller clears the
  // sink's context after releasing it.
  bool DetachSessionRuntimeLocked(const std::shared_ptr<WorkspaceTab>& tab);
  // Detach for a session switch: a copy of the tab (id "detached_...") takes the
  // runtime, lease and sink, the tab keeps neither lease nor page route of it and is
  // ready for its new controller. False when the session path is empty or the
  // telemetry write fails; the switch is then refused.
  bool DetachRuntimeForReplacement(const std::shared_ptr<WorkspaceTab>& tab);
  // Re-attachment: the tab, still registered, takes over the runtime that serves
  // session_path (a detached holder first, else another visible tab, which leaves the
  // tab list), saves the tabs file and replays pending approvals and questions. True
  // when it did; the caller then closes the controller it built and keeps none of it.
  bool AttachExistingSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                                    shell::Window* ctx);
  // Writes the tab's usage record now to that session's sidecar; nothing without a
  // tab or a record. Takes the App lock: never call it holding that lock.
  Error FlushTabTelemetryForLifecycle(WorkspaceTab* tab, std::string_view session_path);
  // After a turn or a background job of a detached runtime ended: once the runtime
  // has nothing running, parked, pending or in the background, it is snapshotted,
  // its telemetry written, its controller closed and its lease and host released.
  // Runs as a tab task; does nothing for any other tab id.
  void EndDetachedRuntimeWhenIdle(std::string_view tab_id);
  // Returns once no detached runtime of the session is ending (bounded, so that a
  // stuck close gives the lease's own error instead of a hang).
  void WaitForEndingRuntime(std::string_view session_path);

  // How a cancelled controller is waited for; tests give a pause that only counts
  // (session_stop_waits.cpp).
  void SetStopWait(StopWait wait);
  // Waits, with the stop wait, for a controller that was cancelled to stop running;
  // the App lock is never held here. Removals, clears and shutdown all wait through it.
  Error WaitCancelledControllerStopped(const control::SessionAPI* ctrl);

  // The controller's recovery handlers bound to a holder: the metadata of the
  // recovery branch, the usage overview's invalidation around the attempt, and the
  // move of the holder onto the recovery session once the branch is saved.
  control::SessionRecoveryMetaFunc TabSessionRecoveryMeta(const std::shared_ptr<WorkspaceTab>& tab);
  control::SessionRecoveryBeginFunc BeginTabSessionRecovery();
  control::SessionRecoveredFunc HandleTabSessionRecovered(const std::shared_ptr<WorkspaceTab>& tab);
  // Puts the three recovery handlers bound to tab on its controller when it offers them.
  void BindRecoveryHandlers(control::SessionAPI* ctrl, const std::shared_ptr<WorkspaceTab>& tab);

 private:
  // Runtime hand-over: the caller holds mu_ for writing.
  bool ApplyRuntimeTabLocked(WorkspaceTab& target, WorkspaceTab& source, const std::string& session_path,
                             shell::Window* ctx, std::shared_ptr<telemetry::TabTelemetry>* dropped);
  void EndDetachedRuntime(const std::shared_ptr<WorkspaceTab>& holder);
  Error CommitSessionRecovery(const std::shared_ptr<WorkspaceTab>& tab,
                              const control::SessionRecoveryInfo& info);
  // Runs announce once the recovery attempt under way on this thread ends, which is
  // after the controller moved onto the branch; at once when no attempt is under way.
  static void AnnounceWhenTheAttemptEnds(std::function<void()> announce);

  SessionsService& sessions_;
  TabEventRoute& route_;
  TabRegistry& registry_;
  TabRebuildHost& host_;
  Options options_;
  // The sessions whose detached runtime is ending: taken out of the registry's detached runtimes
  // but still holding their lease until it is saved and closed. A resume of one waits
  // for that end instead of meeting the lease.
  std::mutex ending_runtimes_mu_;
  std::condition_variable ending_runtimes_cv_;
  std::set<std::string> ending_runtimes_;
  StopWait stop_wait_;
};

}  // namespace kestrune::desktop
