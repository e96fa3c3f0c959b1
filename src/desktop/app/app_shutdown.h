// The App's ordered shutdown: background runtimes stop, the window state is saved,
// every session runtime (open tabs, detached runtimes, telemetry retry owners) is
// stopped, waited for, saved, flushed, detached, closed and released, the runtime
// context ends, and last the shared hosts, protected knowledge and workspace-change
// snapshots are closed whatever happened before. It runs once per App; the App's
// Shutdown hook and ShutdownForExit hand on to it.
//
//   app.ShutdownForExit();   // hands on to the App's AppShutdown: the ordered steps, once
//   app.ShutdownForExit();   // nothing more
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrune::desktop {

class App;
class AppTabHost;
class TabRegistry;
struct WorkspaceTab;

class AppShutdown {
 public:
  // What the App does for it beyond its public face.
  struct Options {
    // Lets the App's window go: App::window() is nullptr from then on.
    std::function<void()> forget_window;
  };
  // app gives the services, the window controls, the snapshots, the telemetry retry
  // owners, the shared hosts, the page's events and the waits for cancelled
  // controllers (its detached runtimes); host ends the runtime context;
  // registry's mutex is the App lock. All three must outlive it.
  AppShutdown(App& app, TabRegistry& registry, AppTabHost& host, Options options);
  AppShutdown(const AppShutdown&) = delete;
  AppShutdown& operator=(const AppShutdown&) = delete;

  // The ordered shutdown for a caller that ends the process right after it (the
  // updater's install step); runs once, with or without a window.
  void ShutdownForExit();

 private:
  std::vector<std::shared_ptr<WorkspaceTab>> CollectRuntimeTabs();
  void StopForeground(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs);
  // Follows the moves of the tabs' controllers their tabs have not followed yet.
  void FollowDueSessionMoves(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs);
  void ReleaseTabs(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs);
  void ShutdownSteps();
  void CloseSharedState();

  App& app_;
  TabRegistry& registry_;
  AppTabHost& host_;
  Options options_;
  std::once_flag shutdown_once_;
};

}  // namespace kestrune::desktop
