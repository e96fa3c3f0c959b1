// The usage overview's manager over the App: its operations over the App's session
// directories, clock and window (the page and its fence are settings_overview_page.cpp).
#include "desktop/app/settings_overview_app.h"

#include <atomic>

#include "config/paths.h"
#include "desktop/app/app.h"
#include "desktop/core/app_events.h"
#include "desktop/overview/pipeline.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Passes each UsageOverview call straight to a shared SettingsOverviewManager and keeps no other
// state. The manager does its work through a set of callbacks: capture the environment, scan and
// aggregate, verify a persisted manifest, emit, and give the cache directory and the time.
// Destroying this wrapper does not itself call Shutdown, and the manager can outlive it through an
// end that is still held.
class ManagedUsageOverview final : public UsageOverview {
 public:
  explicit ManagedUsageOverview(std::shared_ptr<overview::SettingsOverviewManager> manager)
      : manager_(std::move(manager)) {}
  void Shutdown() override { manager_->Shutdown(); }
  void SoftInvalidate() override { manager_->SoftInvalidate(); }
  // The invalidation begins here, while the captures are initialized; only its end waits for the
  // caller to run the returned function.
  std::function<void()> BeginHardInvalidation() override {
    // The end keeps the manager alive however long its holder keeps it.
    return [manager = manager_, end = manager_->BeginHardInvalidation()] { end(); };
  }
  Result<overview::SettingsOverviewView> Get(
      const Context& ctx, const overview::NormalizedSettingsOverviewRequest& request) override {
    return manager_->Get(ctx, request);
  }

 private:
  std::shared_ptr<overview::SettingsOverviewManager> manager_;
};

}  // namespace

// The callbacks that use the App hold it by reference, so it must outlive the manager, including
// one kept alive by an unfinished hard invalidation.
overview::SettingsOverviewManagerDeps AppSettingsOverviewDeps(App& app) {
  overview::SettingsOverviewManagerDeps deps;
  // The request plays no part in the capture. The clock is read anew at each capture, and the
  // session directories go in as a function, not as a ready list.
  deps.capture_environment = [&app](const Context& ctx, const overview::NormalizedSettingsOverviewRequest&) {
    return overview::CaptureSettingsOverviewEnvironment(
        ctx, [&app] { return app.tab_runtimes().bindings().KnownSessionDirs(); }, SystemClock().Now());
  };
  deps.scan_and_aggregate = [](const Context& ctx, const overview::NormalizedSettingsOverviewRequest& request,
                               const overview::SettingsOverviewEnvironment& env,
                               const overview::SettingsOverviewProgress& progress) {
    return overview::ScanAndAggregateSettingsOverview(ctx, request, env, progress);
  };
  deps.verify_persisted_manifest = overview::VerifySettingsOverviewPersistedManifest;
  // A dropped event also returns success, so the manager cannot tell it from a sent one.
  deps.emit = [&app](const Context&, std::string_view name, const Json& payload) -> Error {
    // Before the window exists nobody listens; the page asks again once it loads.
    if (app.window() != nullptr) app.events().EmitRuntimeEvent(name, payload);
    return {};
  };
  deps.cache_dir = [] { return config::CacheDir(); };
  deps.now = [] { return SystemClock().Now(); };
  return deps;
}

std::shared_ptr<UsageOverview> NewManagedUsageOverview(overview::SettingsOverviewManagerDeps deps) {
  return std::make_shared<ManagedUsageOverview>(
      std::make_shared<overview::SettingsOverviewManager>(std::move(deps)));
}

std::shared_ptr<UsageOverview> NewAppSettingsOverviewManager(App& app) {
  return NewManagedUsageOverview(AppSettingsOverviewDeps(app));
}

}  // namespace kestrune::desktop
