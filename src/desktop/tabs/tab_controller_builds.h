// The builds of a tab's controller and what keeps one in place: the first build, in
// the background or in the caller (its steps are tab_controller_builds_run.cpp's), the options
// every build of a tab's runtime is given, the workspace repair that rebuilds a
// controller running elsewhere than its tab says, the rebuild of the active tab for a
// key the onboarding connected, the tab's writer lease on its session file, and the
// rebind of an open tab to another session file with the steps tests replace in it.
// The runtime context, the reaper, a failed build step and the "agent:ready"
// announcement stay the App's, reached through the rebuild host it hands out; the
// tabs and the App lock are the registry's.
//
//   TabControllerBuilds& builds = app.controllers().builds();
//   builds.StartTabControllerBuild(tab);   // in the background once the App has its context
//   builds.BuildTabController(tab);        // in the caller, for a caller that must wait
//   TRY(builds.RebindTabToSessionPath(tab, session_path));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"

namespace kestrune::agent {
class Session;
class SessionLease;
}  // namespace kestrune::agent
namespace kestrune::boot {
struct Options;
}  // namespace kestrune::boot
namespace kestrune::config {
struct NotificationsConfig;
struct ProviderEntry;
}  // namespace kestrune::config
namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control
namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class ControllerMoves;
class DetachedRuntimes;
struct LoadedTabSession;
class RejectHunkAuthorities;
class SessionBindings;
class SessionsService;
class SettingsService;
class SharedHosts;
struct TabBootChoice;
class TabControllerSink;
class TabEventRoute;
class TabRebuildHost;
class TabRegistry;
class TabSnapshots;
class TelemetryRetries;
class UsageOverview;
class WorkspaceChanges;
struct WorkspaceSides;
struct WorkspaceTab;

class TabControllerBuilds {
 public:
  // The owners a build reaches: the detached runtimes a session may be running in,
  // the tab's binding, the telemetry retries it takes back, the shared hosts, the
  // snapshots' notices, the page's events, the reject authority of the review, the
  // session directories and topics, the skill profiles, the change snapshots, the
  // usage overview and the route a rebuilt controller's events take. All must
  // outlive it.
  struct Owners {
    DetachedRuntimes& detached;
    SessionBindings& bindings;
    TelemetryRetries& telemetry_retries;
    SharedHosts& shared_hosts;
    TabSnapshots& snapshots;
    AppEvents& events;
    RejectHunkAuthorities& workspace_review;
    // Shared, since a controller's display recorder keeps it.
    std::shared_ptr<SessionsService> sessions;
    SettingsService& settings;
    WorkspaceChanges* workspace_changes;
    // The services' slot itself: the settings area may fill it after the builds are
    // made.
    const std::shared_ptr<UsageOverview>& overview;
    TabEventRoute& route;
  };
  // What the App does for it beyond its rebuild host.
  struct Options {
    // Runs fn among the App's tab tasks, which end before the App's state goes.
    std::function<void(std::string label, std::function<void()> fn)> go;
    // Gives back the tab's reference on its workspace's shared host; the caller
    // holds the registry's lock for writing.
    std::function<void(WorkspaceTab& tab)> release_tab_shared_host_locked;
    // The window a built controller's events go to; none before the shell starts.
    std::function<shell::Window*()> window;
  };
  // host gives the runtime context, the reaper and the steps under the registry's
  // lock; sink the controller sink and the usage records. Both must outlive it.
  TabControllerBuilds(TabRegistry& registry, TabRebuildHost& host, TabControllerSink& sink, Owners owners,
                      Options options);
  TabControllerBuilds(const TabControllerBuilds&) = delete;
  TabControllerBuilds& operator=(const TabControllerBuilds&) = delete;

  // The controller build (tab_build.cpp). Until the App has its runtime context,
  // background builds run in the caller.
  void StartTabControllerBuild(const std::shared_ptr<WorkspaceTab>& tab);
  void BuildTabController(const std::shared_ptr<WorkspaceTab>& tab);
  void BuildTabControllerWithContext(const std::shared_ptr<WorkspaceTab>& tab, const LoadedTabSession* loaded,
                                     const Context& ctx, uint64_t generation, const CancelFunc& cancel);
  // The options of every build of a tab's runtime, the first build, the rebuilds and
  // the active clear alike: the choice's settings (the token mode normalised), then the
  // sink (through the controller-sink seam and the notifications), the workspace's
  // shared MCP host and mutation lease, the checkpoint-binding hook, the reconciler of
  // sessions whose clean-up is pending, the session-recovery handlers, the skill
  // runtime profile of the choice's root and mode, and, last, the tab's build-options
  // seam.
  boot::Options TabBootOptions(const std::shared_ptr<WorkspaceTab>& tab, const TabBootChoice& choice,
                               const config::NotificationsConfig& notifications, event::SinkPtr sink);
  // The moves of tab controllers to other session files that their tabs follow
  // (controller_moves.h): every build's binding-changed hook marks the tab there, and
  // the workspace repair follows a marked tab before it judges the controller. The
  // handle is what a hook keeps, which may outlive the builds.
  ControllerMoves& moves() { return *moves_; }
  std::weak_ptr<ControllerMoves> MovesHandle() const { return moves_; }
  // The first step of every road that builds the tab's controller again from the
  // session the tab saved (the workspace repair, the rebuild for a connected key, the
  // move off a removed provider), for a caller holding the tab's controller lock: a
  // move of the controller that is not followed yet is followed here, so the tab's
  // saved session, lease and record are the controller's. Skipped, the rebuild would
  // put the controller back on the session it left and the next turn would land there.
  void FollowDueSessionMove(const std::shared_ptr<WorkspaceTab>& tab);
  // What the build and the autosave ask of the tab's neighbours
  // (tab_controller_builds_neighbours.cpp). Adopt gives the tab's event sink the identity of the
  // session at path (a new one drops what the page has not been given yet of the old);
  // IndexTabTopic lists the tab's topic with its title and title source for its scope
  // and root, true when that succeeded; InstallOverviewHooks has every write that
  // leaves the tab's usage record clean mark the usage overview stale.
  void AdoptTabSessionIdentity(WorkspaceTab& tab, std::string_view session_path);
  bool IndexTabTopic(WorkspaceTab& tab);
  void InstallOverviewHooks(WorkspaceTab& tab);
  // Gives a newly installed controller the recorder of its displayed texts; the
  // recorder lives in the controller and so never outlives it (turn_api.cpp).
  void BindControllerDisplayRecorder(control::SessionAPI* ctrl);

  // The workspace repair (tab_controller_builds_repair.cpp): rebuilds the tab's controller when it runs
  // in another workspace root, session directory or session than the tab's. A
  // controller is never replaced under a read hold of controller_mu: with kRead the
  // call only decides, and its true result says a rebuild is due, which the caller
  // makes after taking the lock for writing (kWrite rebuilds at once and answers false).
  enum class ControllerHold { kRead, kWrite };
  Result<bool> EnsureTabControllerWorkspace(const std::shared_ptr<WorkspaceTab>& tab, ControllerHold hold);
  // For a caller holding controller_mu for reading: when a rebuild is due, releases
  // the read hold, rebuilds under the write hold (deciding again there) and takes the
  // read hold again. The caller reads tab.ctrl anew afterwards.
  Error RepairTabWorkspaceUnderReadHold(const std::shared_ptr<WorkspaceTab>& tab,
                                        std::shared_lock<std::shared_mutex>& hold);
  // The rebuild itself, for a caller holding controller_mu for writing: ctrl is saved
  // and closed and the tab built again, with a replacement sink for the pinned session.
  Error RebuildTabControllerInWorkspace(const std::shared_ptr<WorkspaceTab>& tab,
                                        const std::shared_ptr<control::SessionAPI>& ctrl,
                                        const std::string& pinned);

  // The onboarding's rebuild of the active tab for a connected key
  // (tab_controller_builds_repair.cpp).
  void RebuildActiveTabForKey();
  // After a provider was connected: the active tab, and every other open tab whose
  // model is on the connected provider (connected tells) or on one that cannot be
  // used, built again, so each reads the new key and a tab that stood on a provider
  // without a key moves to the model just connected (the default model). A tab
  // still busy keeps its controller; the active one shows why.
  void RebuildTabsForConnection(const std::function<bool(const config::ProviderEntry&)>& connected);

  // The tab's writer lease on its session file (tab_registry.cpp). Prepare takes a
  // lease without changing the tab (nothing when it holds that one already, or for a
  // read-only tab or a blank path); Commit swaps it in and releases the one it
  // replaces; Release gives back a prepared lease that was not committed.
  using LeaseCheck = std::function<Error(WorkspaceTab& tab, std::string_view path)>;
  Result<std::unique_ptr<agent::SessionLease>> PrepareSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                                                   std::string_view path,
                                                                   const LeaseCheck& check);
  Error EnsureSessionLease(const std::shared_ptr<WorkspaceTab>& tab, std::string_view path);
  void CommitPreparedSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                  std::unique_ptr<agent::SessionLease>& prepared);
  static void ReleasePreparedSessionLease(std::unique_ptr<agent::SessionLease>& prepared);

  // Binds an open tab to another session file (tab_controller_builds_rebind.cpp): its session and
  // settings are saved, its controller closed or, while it still has work, detached
  // and left running, and a new one built for the session in this call. Failures
  // before the binding moves leave the tab on its old session; a failed build leaves
  // the new path with the start-up error and fails with "resume session: ...".
  Error RebindTabToSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path);
  // The same for a loaded session (none: it is loaded here); the Locked form expects
  // the caller to hold the tab's controller_mu for writing.
  Error RebindTabToLoadedSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                                     std::shared_ptr<agent::Session> loaded);
  Error RebindTabToLoadedSessionPathLocked(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path,
                                           std::shared_ptr<agent::Session> loaded);
  // The steps of a rebind that can fail, for tests to inject faults; each unset one
  // runs the normal step.
  struct RebindSteps {
    std::function<Error(WorkspaceTab& tab, const std::string& old_path)> flush_telemetry;
    std::function<Error(WorkspaceTab& tab)> save_session;
    std::function<Error(WorkspaceTab& tab, const std::string& path)> save_meta;
    std::function<Error(WorkspaceTab& tab, const std::string& old_path)> barrier_flush;
    std::function<bool(const std::shared_ptr<WorkspaceTab>& tab)> detach;
    std::function<void(const std::shared_ptr<WorkspaceTab>& tab, const LoadedTabSession& loaded)> build;
  };
  void SetRebindSteps(RebindSteps steps) { rebind_steps_ = std::move(steps); }
  // The session at path unless it is marked for clean-up ("session is pending cleanup").
  static Result<std::shared_ptr<agent::Session>> LoadResumableSession(std::string_view session_path);

 private:
  // Whether the controller runs where the tab's root, session directory and session say.
  bool ControllerWorkspaceAgrees(const WorkspaceSides& sides);
  void RecordKeyRebuildError(WorkspaceTab& tab, const Error& err);
  // One tab built again for a connected key; quiet records no error on a busy tab.
  void RebuildTabForKey(const std::shared_ptr<WorkspaceTab>& tab, bool quiet);

  // The steps of one build (tab_controller_builds_run.cpp).
  friend class TabBuild;

  TabRegistry& registry_;
  TabRebuildHost& host_;
  TabControllerSink& sink_;
  Owners owners_;
  Options options_;
  RebindSteps rebind_steps_;
  std::shared_ptr<ControllerMoves> moves_;
};

}  // namespace kestrune::desktop
