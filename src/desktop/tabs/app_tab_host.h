// The App's side of the rebuilds, forks and clears of a tab's controller
// (tab_rebuild_host.h): the runtime context the tabs' controllers are built and run
// in, the reaper that destroys a controller let go on one of its own threads, the
// build seams the App was given, and the steps under the registry's lock that it
// hands on to the App's tabs file, openings and shared hosts. The App makes it
// before every owner it hands it to, so that it outlives them.
//
//   TabRebuildHost& host = app.tab_host();
//   std::optional<Context> ctx = host.RuntimeContext();  // none before the runtime starts
//   tab->ctrl = host.Reaped(std::move(built));            // safe to let go anywhere
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "desktop/core/services.h"
#include "desktop/tabs/tab_rebuild_host.h"

namespace kestrune::desktop {

class AppEvents;
class Reaper;
class SharedHosts;
class TabOpening;
class TabRegistry;
class TabsFileStore;

class AppTabHost final : public TabRebuildHost {
 public:
  // The owners the steps under the registry's lock are handed on to, which the App
  // makes after the host, and where "agent:ready" goes.
  struct Options {
    std::function<TabsFileStore&()> tabs_file;
    std::function<TabOpening&()> opening;
    std::function<SharedHosts&()> shared_hosts;
    std::function<AppEvents&()> events;
    std::function<shell::Window*()> window;
    // The change snapshots a closed tab's snapshot goes from; may be null.
    WorkspaceChanges* workspace_changes = nullptr;
  };
  // seams replace the defaults of every build when set. registry must outlive it.
  AppTabHost(TabRegistry& registry, TabSeams seams, Options options);
  AppTabHost(const AppTabHost&) = delete;
  AppTabHost& operator=(const AppTabHost&) = delete;

  // The runtime context is the one the controllers live in (tab_build.cpp); until it
  // is set, background builds run in the caller.
  void SetRuntimeContext(Context ctx);
  // Stores the working runtime's context with the cancel that ends it at shutdown.
  void StartRuntimeContext(CancelableContext runtime);
  // Ends the context StartRuntimeContext stored; nothing when there is none.
  void EndRuntimeContext();
  // Controllers let go on their own threads so far are destroyed before this
  // returns; later ones are destroyed where they are let go.
  void CloseReaper();

  // The tabs file's steps, handed on to the App's tabs file (tabs_file_store.h).
  TabsCollection CollectTabsLocked(const std::string& override_id,
                                   const DesktopTabEntry* override_entry) override;
  [[nodiscard]] Error SaveTabsLocked() override;
  [[nodiscard]] Error SaveTabChangeLocked(const std::function<void()>& undo) override;
  void NoteTabsKeptInMemory(WorkspaceTab* tab, const Error& err) override;
  // Lets the tab's session lease go.
  static void ReleaseSessionLease(WorkspaceTab& tab);
  void ReleaseTabSessionLeaseLocked(WorkspaceTab& tab) override { ReleaseSessionLease(tab); }
  // Gives the tab's shared MCP host and mutation lease back, with the App lock held
  // for writing.
  void ReleaseTabSharedHostLocked(WorkspaceTab& tab);

  std::optional<Context> RuntimeContext() override;
  bool BuildFailedLocked(WorkspaceTab& tab, const Error& err) override;
  // The ready seam when it is set, else "agent:ready" to the App's window.
  void EmitReady(const std::string& tab_id) override;
  // The controller as the tabs hold it. Its destructor waits for the controller's own
  // threads, so when its last holder lets go inside a ControllerThreadScope (a tab
  // that left the App meanwhile, held only by the delivery of one of its events), it
  // is destroyed on the reaper, which waits for that thread to return.
  std::shared_ptr<control::Controller> Reaped(std::shared_ptr<control::Controller> built) override;
  TabSeams& TabBuildSeams() override { return seams_; }
  // Takes back a registration whose save failed, with the active tab from before it
  // (TabOpening::UnregisterNewTabLocked).
  void UnregisterNewTabLocked(const WorkspaceTab& tab, const std::string& active_before) override;
  void CloseWorkspaceChangeSnapshot(const std::string& tab_id) override;

 private:
  TabRegistry& registry_;
  Options options_;
  // The seams the App was given (AppServices::tab_seams).
  TabSeams seams_;
  std::shared_ptr<Reaper> reaper_;
  std::mutex ctx_mu_;
  std::optional<Context> ctx_;
  CancelFunc cancel_;  // ends ctx_ at shutdown; under ctx_mu_
};

}  // namespace kestrune::desktop
