/*
 * Keeps the page's token under its own mutex and decides whether a settings write may go ahead.
 */
#include "desktop/settings/desktop_appearance_page.h"

#include <mutex>
#include <string>
#include <utility>

#include "config/roots.h"
#include "desktop/settings/appearance_journal.h"

namespace kestrune::desktop {

void DesktopAppearancePage::SetAppearanceActiveToken(std::string token) {
  std::lock_guard lock(appearance_token_mu_);
  appearance_active_token_ = std::move(token);
}

std::string DesktopAppearancePage::AppearanceActiveToken() const {
  std::lock_guard lock(appearance_token_mu_);
  return appearance_active_token_;
}

Error DesktopAppearancePage::RecoverDesktopAppearanceBeforeSettingsWriteLocked() {
  const std::string path = config::UserConfigPath();
  // Without a settings path the gate lets the write pass.
  if (path.empty()) return {};
  TRY(recovery_->RecoverLocked(path));
  // Recovery runs first; then either sign of an open change, the page's token or the service's
  // own, refuses the write.
  if (!AppearanceActiveToken().empty() || recovery_->HasActiveTransition())
    return kErrDesktopAppearanceTransitionActive;
  return {};
}

}  // namespace kestrune::desktop
