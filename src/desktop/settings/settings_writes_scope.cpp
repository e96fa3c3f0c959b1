// The settings scope checked against the App's active tab.
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/strings.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_state.h"
#include "event/event.h"

namespace kestrune::desktop {

// Reads the active tab under the registry lock, and grants or re-checks a settings scope against
// what it finds. Authorisation copies the tab's facts under the lock and decides from the copy
// once the lock is gone; revalidation derives the scope again from the tab's present facts and
// compares it with the one granted earlier. The Locked methods take no lock, so their caller must
// already hold the registry's.
std::optional<SettingsScopeTabFacts> SettingsWrites::SettingsScopeTabFactsLocked() const {
  if (registry_.active_id().empty()) return std::nullopt;
  std::shared_ptr<WorkspaceTab> tab = registry_.TabByIDLocked("");
  if (!tab || tab->removed) return std::nullopt;
  return SettingsScopeTabFacts{tab->id, tab->settings.student_mode,
                               strings::ToLower(strings::TrimSpace(tab->place.scope)),
                               tab->place.workspace_root, CurrentTabSkillProfile(tab.get())};
}

Result<AuthorizedSettingsScope> SettingsWrites::AuthorizeSettingsScope(const SettingsScope& requested) const {
  std::optional<SettingsScopeTabFacts> facts;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    facts = SettingsScopeTabFactsLocked();
  }
  if (!facts) return Fail(SettingsScopeUnavailable());
  return AuthorizeSettingsScopeForTab(requested.kind, requested.workspace_root, requested.skill_profile,
                                      *facts);
}

Error SettingsWrites::RevalidateSettingsScope(const AuthorizedSettingsScope& scope) const {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForReading();
  return RevalidateSettingsScopeLocked(scope);
}

Error SettingsWrites::RevalidateSettingsScopeLocked(const AuthorizedSettingsScope& scope) const {
  std::optional<SettingsScopeTabFacts> facts = SettingsScopeTabFactsLocked();
  if (!facts) return SettingsScopeUnavailable();
  // A "project" scope is derived again from its root alone, a "profile" scope from its root and
  // skill profile, and other kinds from the tab's facts with both left empty.
  const bool rooted = scope.kind == "project" || scope.kind == "profile";
  Result<AuthorizedSettingsScope> again =
      AuthorizeSettingsScopeForTab(scope.kind, rooted ? std::string_view(scope.workspace_root) : "",
                                   scope.kind == "profile" ? std::string_view(scope.skill_profile) : "", *facts);
  // Switching tabs after the grant changes tab_id, so the grant is refused even if its kind and
  // root still match.
  if (!again || again->id != scope.id || again->tab_id != scope.tab_id || again->student_mode != scope.student_mode ||
      again->skill_profile != scope.skill_profile || again->workspace_root != scope.workspace_root) {
    return SettingsScopeUnavailable();
  }
  return {};
}

}  // namespace kestrune::desktop
