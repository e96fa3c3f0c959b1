// The usage overview's page: the bound method the settings page calls and the
// hard-invalidation fence that the operations changing session files hold.
#include "desktop/settings/settings_overview_page.h"

#include <atomic>

#include "base/json_table.h"
#include "desktop/core/app_events.h"
#include "desktop/core/page_bind.h"
#include "desktop/core/services.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/request.h"
#include "desktop/overview/view.h"
#include "event/event.h"

namespace kestrune::desktop {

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
