// The usage overview of the settings page and the fence around it: the bound method
// that answers the page from the overview's manager, and the hard invalidation that
// every operation changing session files (a removal, a restore, a reset, a recovery)
// holds while it runs, so that no overview computed from files on their way is kept.
// The page hears while the overview waits for the fences to end.
//
//   SettingsOverviewPage& ov = app.settings().overview();
//   std::function<void()> end = ov.BeginSettingsOverviewHardInvalidation();
//   ...  // change session files
//   end();
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "platform/shell/bridge.h"

namespace kestrune {
class Context;
}  // namespace kestrune
namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

class AppEvents;
class UsageOverview;

namespace overview {
struct SettingsOverviewRequest;
struct SettingsOverviewView;
}  // namespace overview

class SettingsOverviewPage final : public UsageOverviewFence {
 public:
  struct Options {
    // The context the manager answers under (TabRebuildHost::BootContext).
    std::function<Context()> boot_context;
    // The App's window; nullptr until Startup and after shutdown.
    std::function<shell::Window*()> window;
    // Builds the App's own manager (NewAppSettingsOverviewManager), for when the
    // services brought none.
    std::function<std::shared_ptr<UsageOverview>()> new_own_overview;
  };
  // overview is the App's (AppServices::overview) and must outlive the page; left
  // null, the page builds the App's own manager into it. Events reach the page
  // through events' runtime events once its window exists.
  SettingsOverviewPage(std::shared_ptr<UsageOverview>& overview, AppEvents& events, Options options);
  SettingsOverviewPage(const SettingsOverviewPage&) = delete;
  SettingsOverviewPage& operator=(const SettingsOverviewPage&) = delete;

  // Begins the usage overview's hard invalidation around an operation that changes
  // session files; the returned end runs at most once, later calls do nothing
  // (settings_overview_app.cpp). The observer hears true at each begin and false at
  // each end; for tests, set before use.
  std::function<void()> BeginSettingsOverviewHardInvalidation() override;
  void SetOverviewFenceObserver(std::function<void(bool)> observer);
  // The usage overview for the settings page: the request normalised
  // ("invalid_settings_overview_request" otherwise) and answered by the overview's
  // manager under BootContext.
  Result<overview::SettingsOverviewView> SettingsOverview(const overview::SettingsOverviewRequest& request);
  // Stops the manager the page built itself, if it built one. The App does so before
  // its state goes, since the manager's jobs read the App's session directories.
  void ShutdownOwnOverview();

  // Adds the page's methods to m.
  void AddMethods(shell::Methods& m);

 private:
  // The program's own observer: tells the page while the overview waits for session
  // files to settle.
  void OverviewFenceChanged(bool on);

  AppEvents& events_;
  std::shared_ptr<UsageOverview>& overview_;
  Options options_;
  // The overview job manager this page built for the App.
  std::shared_ptr<UsageOverview> own_overview_;
  std::mutex overview_fence_mu_;
  std::function<void(bool)> overview_fence_observer_;  // under overview_fence_mu_
  int overview_fences_ = 0;                            // under overview_fence_mu_
};

}  // namespace kestrune::desktop
