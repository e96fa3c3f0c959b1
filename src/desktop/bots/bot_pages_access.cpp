#include "desktop/settings/bot_access.h"

#include <mutex>
#include <shared_mutex>

#include "desktop/bots/bot_pages.h"
#include "desktop/core/lock_order.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"

namespace kestrune::desktop {

Result<BotSettingsAuthority> BotPages::AuthorizeStandardBotSettingsAccess() const {
  bool has_tab = false;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    has_tab = parts_.tab_facts_locked().has_value();
  }
  if (!has_tab) return BotSettingsAuthority();
  SettingsScope global;
  global.kind = "global";
  Result<AuthorizedSettingsScope> scope = parts_.writes.AuthorizeSettingsScope(global);
  // The scope's own refusal is not passed on: every lost access reads the same.
  if (!scope || scope->kind != "global" || scope->student_mode) return Fail(BotSettingsUnavailable());
  return BotSettingsAuthority(*std::move(scope));
}

Error BotPages::RequireStandardBotSettingsAccess() const {
  Result<BotSettingsAuthority> authority = AuthorizeStandardBotSettingsAccess();
  return authority ? Error() : authority.error();
}

Error BotPages::RevalidateStandardBotSettingsAccessLocked(const BotSettingsAuthority& authority) const {
  if (authority) {
    if (authority->student_mode || parts_.writes.RevalidateSettingsScopeLocked(*authority))
      return BotSettingsUnavailable();
    return {};
  }
  // Granted with no tab: it holds while there is still none, or while the tab now
  // active would pass the first check itself (its global scope is never refused for a
  // live tab, so only student mode decides).
  std::optional<SettingsScopeTabFacts> facts = parts_.tab_facts_locked();
  if (facts && facts->student_mode) return BotSettingsUnavailable();
  return {};
}

Error BotPages::RevalidateStandardBotSettingsAccess(const BotSettingsAuthority& authority) const {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForReading();
  return RevalidateStandardBotSettingsAccessLocked(authority);
}

Error BotPages::WithStandardBotSettingsReadLease(const BotSettingsAuthority& authority,
                                                 const std::function<Error()>& op) const {
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForReading();
  TRY(RevalidateStandardBotSettingsAccessLocked(authority));
  return op();
}

Json BotPages::ProjectLegacyBotSettings(const BotSettingsAuthority& authority, bool failed,
                                        const config::BotConfig& bot,
                                        config::CredentialResolver* resolver) const {
  if (failed) return BotSettingsViewJson(config::BotConfig{}, resolver);
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForReading();
  if (RevalidateStandardBotSettingsAccessLocked(authority)) return BotSettingsViewJson(config::BotConfig{}, resolver);
  return BotSettingsViewJson(bot, resolver);
}

}  // namespace kestrune::desktop
