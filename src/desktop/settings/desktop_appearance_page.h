// The page's appearance operations: the view of the desktop's appearance and the
// begin, acknowledge, commit and abort of a change (appearance_journal.h), each run on
// the program's appearance service under the App's settings write lock so that they
// queue with every other settings write; and the appearance gate those writes pass
// first, which holds them back while a change is open. None takes the App lock.
//
//   DesktopAppearancePage& appearance = app.settings().appearance();
//   DesktopAppearanceTransition t = TRY(appearance.BeginDesktopAppearance(request));
//   TRY(appearance.AcknowledgeDesktopAppearance(t.token));  // the page shows it
//   DesktopAppearanceResult r = TRY(appearance.CommitDesktopAppearance(t.token));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

class AppearanceRecovery;
struct BeginDesktopAppearanceRequest;
struct DesktopAppearanceResult;
struct DesktopAppearanceTransition;
struct DesktopAppearanceView;
struct SettingsScope;

class DesktopAppearancePage {
 public:
  // settings_write_mu is the settings write lock (settings_writes.h) and recovery
  // the App's appearance service, looked at on every call; both must outlive the page.
  DesktopAppearancePage(std::mutex& settings_write_mu, const std::shared_ptr<AppearanceRecovery>& recovery);
  DesktopAppearancePage(const DesktopAppearancePage&) = delete;
  DesktopAppearancePage& operator=(const DesktopAppearancePage&) = delete;

  // The page's appearance operations (desktop_appearance_page_methods.cpp): each holds the
  // settings write lock. Without the program's appearance service they answer
  // "desktop appearance config is unavailable".
  Result<DesktopAppearanceView> DesktopAppearance(const SettingsScope& scope);
  Result<DesktopAppearanceTransition> BeginDesktopAppearance(const BeginDesktopAppearanceRequest& request);
  Error AcknowledgeDesktopAppearance(std::string_view token);
  Result<DesktopAppearanceResult> CommitDesktopAppearance(std::string_view token);
  Result<DesktopAppearanceResult> AbortDesktopAppearance(std::string_view token);
  // Set while an appearance change the page started is neither committed nor aborted.
  void SetAppearanceActiveToken(std::string token);
  std::string AppearanceActiveToken() const;
  // The appearance gate (desktop_appearance_page_gate.cpp); the caller holds the
  // settings write lock.
  Error RecoverDesktopAppearanceBeforeSettingsWriteLocked();
  // The start-up gate's message, "desktop appearance recovery is required" when the
  // App's Startup found the appearance still needing recovery, else empty. Set there,
  // before the runtime starts; while it is set no tab is restored, and it stays for
  // the page.
  void SetStartupErr(std::string err) { startup_err_ = std::move(err); }
  const std::string& startup_err() const { return startup_err_; }

  // Adds the page's appearance methods to m (desktop_appearance_page_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  std::mutex& settings_write_mu_;
  const std::shared_ptr<AppearanceRecovery>& recovery_;
  mutable std::mutex appearance_token_mu_;
  std::string appearance_active_token_;  // under appearance_token_mu_
  std::string startup_err_;             // written at start-up, before its readers run
};

}  // namespace kestrune::desktop
