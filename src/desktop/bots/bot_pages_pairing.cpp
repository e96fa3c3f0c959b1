// The bots page's pairing requests: read, approved and refused behind the standard
// bot-settings access, the approval's allowlist edit on the bot settings' own lock
// path (the command line takes the file locks under it).
#include "config/config.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_pairing.h"
#include "desktop/settings/settings_writes.h"

namespace kestrune::desktop {

Result<BotPairingView> BotPages::BotPairing() {
  BotSettingsAuthority authority = TRY(AuthorizeStandardBotSettingsAccess());
  config::Config cfg = TRY(LoadDesktopBotConfig());
  std::vector<bot::PairingRequest> requests = TRY(bot::ListPairingRequests());
  TRY(RevalidateStandardBotSettingsAccess(authority));
  return BotPairingViewOf(cfg, requests);
}

Result<BotPairingView> BotPages::ApproveBotPairing(std::string_view code) {
  BotSettingsAuthority authority = TRY(AuthorizeStandardBotSettingsAccess());
  const AuthorizedSettingsScope* scope = authority ? &*authority : nullptr;
  TRY(desktop::ApproveBotPairing(code, [&](const std::function<Error(config::Config&)>& edit) {
    return parts_.writes.WithBotSettingsConfigLock(scope, true, nullptr, edit, {});
  }));
  RefreshBotRuntimeAsync();
  return BotPairing();
}

Result<BotPairingView> BotPages::RefuseBotPairing(std::string_view code) {
  BotSettingsAuthority authority = TRY(AuthorizeStandardBotSettingsAccess());
  TRY(RevalidateStandardBotSettingsAccess(authority));
  TRY(desktop::RefuseBotPairing(code));
  return BotPairing();
}

}  // namespace kestrune::desktop
