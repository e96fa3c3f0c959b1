// The usage overview's door in the App: the bound method the settings page calls,
// the manager's operations over the App, and the hard-invalidation fence that the
// operations changing session files hold.
#include "desktop/settings_overview_app.h"

#include <atomic>

#include "base/json_table.h"
#include "config/paths.h"
#include "desktop/app.h"
#include "desktop/app_events.h"
#include "desktop/app_tab_host.h"
#include "desktop/overview/pipeline.h"
#include "desktop/page_bind.h"
#include "desktop/session_bindings.h"
#include "desktop/settings_overview_page.h"
#include "desktop/tab_runtimes.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

class ManagedUsageOverview final : public UsageOverview {
 public:
  explicit ManagedUsageOverview(std::shared_ptr<overview::SettingsOverviewManager> manager)
      : manager_(std::move(manager)) {}
  void Shutdown() override { manager_->Shutdown(); }
  void SoftInvalidate() override { manager_->SoftInvalidate(); }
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

overview::SettingsOverviewManagerDeps AppSettingsOverviewDeps(App& app) {
  overview::SettingsOverviewManagerDeps deps;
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

SettingsOverviewPage::SettingsOverviewPage(std::shared_ptr<UsageOverview>& overview, AppEvents& events,
                                           Options options)
    : events_(events), overview_(overview), options_(std::move(options)) {
  if (!overview_) overview_ = own_overview_ = options_.new_own_overview();
  overview_fence_observer_ = [this](bool on) { OverviewFenceChanged(on); };
}

void SettingsOverviewPage::ShutdownOwnOverview() {
  if (own_overview_) own_overview_->Shutdown();
}

Result<overview::SettingsOverviewView> SettingsOverviewPage::SettingsOverview(
    const overview::SettingsOverviewRequest& request) {
  auto normalized = overview::NormalizeSettingsOverviewRequest(
      request.request_key, request.range, request.granularity, request.profile, request.force);
  if (!normalized) return Fail(overview::kErrInvalidSettingsOverviewRequest);
  if (!overview_) return Fail(overview::kErrSettingsOverviewUnavailable);
  return overview_->Get(options_.boot_context(), *normalized);
}

namespace {

// Any malformed request, its absence included, is the overview's one refusal.
Error overviewRequestArg(const Json* arg, overview::SettingsOverviewRequest* out) {
  if (arg == nullptr || !arg->is_object() || FromJson(*arg, out))
    return overview::kErrInvalidSettingsOverviewRequest;
  return {};
}

}  // namespace

void SettingsOverviewPage::AddMethods(shell::Methods& m) {
  page::Bind<"SettingsOverview">(
      m, [this](page::Judged<overview::SettingsOverviewRequest, overviewRequestArg> request) -> Result<Json> {
        overview::SettingsOverviewView view = TRY(SettingsOverview(request.value));
        Json out;
        to_json(out, view);
        return out;
      });
}

void SettingsOverviewPage::SetOverviewFenceObserver(std::function<void(bool)> observer) {
  std::lock_guard lock(overview_fence_mu_);
  overview_fence_observer_ = std::move(observer);
}

void SettingsOverviewPage::OverviewFenceChanged(bool on) {
  // Fences nest; the page hears only when the first begins and the last ends. The
  // event goes out under the lock so that two fences ending and beginning on two
  // threads reach the page in the order the count moved.
  std::lock_guard lock(overview_fence_mu_);
  int before = overview_fences_;
  overview_fences_ += on ? 1 : -1;
  if ((before == 0) == (overview_fences_ == 0)) return;
  if (options_.window() != nullptr)
    events_.EmitRuntimeEvent("settings:overview-waiting", Json{{"waiting", overview_fences_ > 0}});
}

std::function<void()> SettingsOverviewPage::BeginSettingsOverviewHardInvalidation() {
  std::function<void()> end = overview_ ? overview_->BeginHardInvalidation() : nullptr;
  std::function<void(bool)> observer;
  {
    std::lock_guard lock(overview_fence_mu_);
    observer = overview_fence_observer_;
  }
  // Heard once the fence holds, and its end before the fence lets requests go.
  if (observer) observer(true);
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [end = std::move(end), observer = std::move(observer), done] {
    if (done->exchange(true)) return;
    if (observer) observer(false);
    if (end) end();
  };
}

}  // namespace kestrune::desktop
