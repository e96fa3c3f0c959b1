// A step that fails is logged and the remaining steps still run: a shutdown that
// stopped at its first failure would leave sessions unsaved and hosts running.
#include "desktop/app/app_shutdown.h"

#include <exception>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "config/api_key.h"
#include "desktop/app/app.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/window_controls.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Runs step; an exception it throws is logged as what it is and goes no further.
void Contained(std::string_view what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log::Warn("desktop: shutdown step failed", {{"step", what}, {"err", e.what()}});
  } catch (...) {
    log::Warn("desktop: shutdown step failed", {{"step", what}, {"err", "unknown exception"}});
  }
}

}  // namespace

void App::Shutdown(shell::Window&) {
  ShutdownForExit();
}

void App::ShutdownForExit() {
  shutdown_->ShutdownForExit();
}

AppShutdown::AppShutdown(App& app, TabRegistry& registry, AppTabHost& host, Options options)
    : app_(app), registry_(registry), host_(host), options_(std::move(options)) {}

void AppShutdown::ShutdownForExit() {
  std::call_once(shutdown_once_, [this] {
    Contained("shutdown", [this] { ShutdownSteps(); });
    // After the sessions were stopped, saved and released by their own steps, so
    // that its end cuts short only what is still being built or waited on.
    host_.EndRuntimeContext();
    CloseSharedState();
    // The window may go once this returns: nothing more is queued for it, and what
    // is on its way has arrived.
    options_.forget_window();
    app_.events().runtime_events().Close();
  });
}

void AppShutdown::ShutdownSteps() {
  const AppServices& services = app_.services();
  if (services.account) services.account->StopRefresh();
  config::SetManagedAccountAccessToken("");
  services.island->Stop();
  services.overview->Shutdown();
  services.bots->StopScheduler();
  services.bots->StopBotRuntime("stopped", "bot runtime stopped");
  app_.window_controls().StopTray();
  app_.window_controls().SaveWindowStateSync();

  std::vector<std::shared_ptr<WorkspaceTab>> tabs = CollectRuntimeTabs();
  StopForeground(tabs);
  FollowDueSessionMoves(tabs);
  for (const auto& tab : tabs)
    if (tab->shutdown.quiesce_autosave) tab->shutdown.quiesce_autosave();
  for (const auto& tab : tabs)
    if (Error err = app_.tab_persistence().snapshots().SnapshotTabForShutdown(*tab))
      log::Warn("desktop: shutdown snapshot failed", {{"tab", tab->id}, {"err", err}});
  ReleaseTabs(tabs);
  app_.tab_runtimes().telemetry_retries().DropTelemetryRetryOwners();
}

std::vector<std::shared_ptr<WorkspaceTab>> AppShutdown::CollectRuntimeTabs() {
  std::vector<std::shared_ptr<WorkspaceTab>> out;
  std::set<const WorkspaceTab*> seen;
  auto add = [&](const std::shared_ptr<WorkspaceTab>& tab) {
    if (tab && seen.insert(tab.get()).second) out.push_back(tab);
  };
  auto lock = registry_.LockForWriting();
  for (const auto& tab : registry_.StripTabsLocked()) add(tab);
  for (const auto& tab : registry_.RuntimeTabsLocked()) add(tab);
  app_.tab_runtimes().telemetry_retries().CloseTelemetryRetries(add);
  return out;
}

// Each distinct controller is asked to stop once, and the waits run side by side so
// that several slow sessions cost one bound, not one each.
void AppShutdown::StopForeground(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs) {
  std::vector<std::pair<std::string, control::SessionAPI*>> distinct;
  std::set<const control::SessionAPI*> seen;
  for (const auto& tab : tabs)
    if (tab->ctrl && seen.insert(tab->ctrl.get()).second) distinct.emplace_back(tab->id, tab->ctrl.get());
  for (auto& [id, ctrl] : distinct) {
    if (auto* q = ctrl->Quiescer())
      q->QuiesceForeground();
    else
      ctrl->Cancel();
  }
  std::vector<std::thread> waits;
  for (auto& [id, ctrl] : distinct) {
    waits.emplace_back([this, id = id, ctrl = ctrl] {
      if (Error err = app_.tab_runtimes().detached().WaitCancelledControllerStopped(ctrl))
        log::Warn("desktop: shutdown foreground quiesce failed", {{"tab", id}, {"err", err}});
    });
  }
  for (std::thread& t : waits) t.join();
}

// A session command typed just before ("/new", "/clear", "/branch", "/switch") may have
// moved a controller whose tab has not followed it yet, its follow-up waiting behind a
// reader of the tab: followed here, under a read hold as the turns' repair follows one,
// the tabs file names the session the person was in, so the next start opens the tab
// there, and the lease given back below is that session's. The follow-up finds the
// move taken; run after the leases were given back, it would hold one until the end.
void AppShutdown::FollowDueSessionMoves(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs) {
  TabControllerBuilds& builds = app_.controllers().builds();
  for (const auto& tab : tabs) {
    LockRankGuard rank(LockRank::kTabController);
    std::shared_lock hold(tab->controller_mu);
    builds.FollowDueSessionMove(tab);
  }
}

void AppShutdown::ReleaseTabs(const std::vector<std::shared_ptr<WorkspaceTab>>& tabs) {
  std::set<const TabEventSink*> detached;
  std::set<const control::SessionAPI*> closed;
  for (const auto& tab : tabs) {
    if (tab->shutdown.flush_telemetry) {
      if (Error err = tab->shutdown.flush_telemetry(TelemetrySidecarPath(CurrentSessionPath(*tab))))
        log::Warn("desktop: shutdown telemetry flush failed", {{"tab", tab->id}, {"err", err}});
    }
    if (tab->sink && detached.insert(tab->sink.get()).second) {
      tab->sink->Detach();
      tab->sink->runtime_events().Close();
    }
    if (tab->shutdown.retire_telemetry) tab->shutdown.retire_telemetry();
    if (tab->ctrl && closed.insert(tab->ctrl.get()).second) tab->ctrl->Close();
    if (tab->session_lease) {
      tab->session_lease->Release();
      tab->session_lease.reset();
    }
  }
}

void AppShutdown::CloseSharedState() {
  Contained("shared hosts", [this] { app_.tab_runtimes().shared_hosts().CloseSharedHosts(); });
  Contained("protected knowledge", [this] { app_.services().knowledge->CloseProtectedKnowledge(); });
  Contained("workspace changes", [this] { app_.services().workspace_changes->Shutdown(); });
}

}  // namespace kestrune::desktop
