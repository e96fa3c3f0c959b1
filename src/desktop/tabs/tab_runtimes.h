// What a tab's runtime is bound to and shares: the binding of a tab to its session
// with the session directories and gates, the runtimes that outlive their tab,
// opening and listing the tabs, the telemetry retries of sessions a tab gave up, and
// the MCP hosts and mutation leases the tabs of one workspace share. The App's later
// owners bind, open, detach and release through them, so the five are made together
// before those owners and go after them, each in the place the App once gave it.
//
//   TabRuntimes& runtimes = app.tab_runtimes();
//   TabMeta meta = TRY(runtimes.opening().OpenProjectTab(root, topic_id));
//   runtimes.detached().WaitForEndingRuntime(session_path);
//   auto lease = runtimes.shared_hosts().LookupSharedMutationLease(key);
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class AppTabHost;
class DetachedRuntimes;
class MemoryPanel;
class PromptHistory;
class SessionBindings;
class SessionsService;
class SharedHosts;
class TabControllerBuilds;
class TabControllerSink;
class TabEventRoute;
class TabOpening;
class TabRegistry;
class TabRestore;
class TabSnapshots;
class TabsFileStore;
class TelemetryRetries;
class WorkspaceChanges;

class TabRuntimes {
 public:
  // The owners the App makes after these, which the five reach only when they run:
  // the tabs' tasks, the prompt history and the memory panel, the snapshots, the tabs
  // file, the restore, the controller builds and sink, the page's events, the usage
  // overview's fence and the window.
  struct Options {
    std::function<void(std::string label, std::function<void()> fn)> go;
    std::function<PromptHistory&()> prompt_history;
    std::function<MemoryPanel&()> memory;
    std::function<TabSnapshots&()> snapshots;
    std::function<TabsFileStore&()> tabs_file;
    std::function<TabRestore&()> restore;
    std::function<TabControllerBuilds&()> builds;
    std::function<TabControllerSink&()> sink;
    std::function<AppEvents&()> events;
    std::function<std::function<void()>()> begin_overview_hard_invalidation;
    std::function<shell::Window*()> window;
  };
  // sessions gives the session directories and projects, workspace_changes the
  // active tab's git branch (may be null), route is where the events of a tab opened
  // or handed over go; host gives the steps under the registry's lock and the release
  // of a tab's shared host; registry's mutex is the App lock. All must outlive it.
  TabRuntimes(TabRegistry& registry, AppTabHost& host, SessionsService& sessions,
              WorkspaceChanges* workspace_changes, TabEventRoute& route, Options options);
  TabRuntimes(const TabRuntimes&) = delete;
  TabRuntimes& operator=(const TabRuntimes&) = delete;
  // The owners go in the reverse of the order they were made in.
  ~TabRuntimes();

  // The session directories the desktop knows, the binding of a tab to its session,
  // the session's meta and the open and destroy gates of a session (session_bindings.h).
  SessionBindings& bindings() { return *bindings_; }
  // Runtimes that outlive their tab: the detach of a busy runtime, its hand-over to
  // the tab that opens its session again, its end once idle, and the recovery
  // handlers that follow it, with the wait for a cancelled controller that every
  // taking-down of a runtime and the shutdown share (detached_runtimes.h).
  DetachedRuntimes& detached() { return *detached_; }
  // Opening, switching, ordering and listing tabs, and the settings a new tab starts
  // with (tab_opening.h).
  TabOpening& opening() { return *opening_; }
  // Telemetry retry owners (telemetry_retry.h): the holders of the unsaved usage
  // records and writer leases of sessions that tabs gave up, until a write goes through.
  TelemetryRetries& telemetry_retries() { return *telemetry_retries_; }
  // The MCP host and mutation lease that the tabs of one workspace share, counted
  // per key ("__global__" for a tab without a root); shared_host.h.
  SharedHosts& shared_hosts() { return *shared_hosts_; }

 private:
  // Holds no state; refers to the registry, so it is made after it and goes before
  // it, and before the owners that bind or find sessions through it, so that it
  // outlives them.
  std::unique_ptr<SessionBindings> bindings_;
  // The detached runtimes' ending sessions, which the resumes, the builds and the
  // tabs' tasks wait on. Refers to the registry, so it is made after it and goes
  // before it; before everything else that waits on it, so that it outlives them.
  std::unique_ptr<DetachedRuntimes> detached_;
  // Holds no state; refers to the registry, so it is made after it and goes before
  // it, and before the owners that open or list tabs through it, so that it outlives
  // them.
  std::unique_ptr<TabOpening> opening_;

  // Refers to the registry, so it is made after it and goes before it.
  std::unique_ptr<TelemetryRetries> telemetry_retries_;

  std::unique_ptr<SharedHosts> shared_hosts_;
};

}  // namespace kestrune::desktop
