// The bots page's Feishu/Lark webhook connection: read and written behind the
// standard bot-settings access on the bot settings' own lock path; the bots restart
// on the new section.
#include "config/config.h"
#include "desktop/bots/bot_feishu_webhook.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/settings/settings_writes.h"

namespace kestrune::desktop {

Result<BotFeishuWebhookView> BotPages::BotFeishuWebhook() {
  BotSettingsAuthority authority = TRY(AuthorizeStandardBotSettingsAccess());
  config::Config cfg = TRY(LoadDesktopBotConfig());
  TRY(RevalidateStandardBotSettingsAccess(authority));
  return BotFeishuWebhookViewOf(cfg);
}

Result<BotFeishuWebhookView> BotPages::SaveBotFeishuWebhook(const BotFeishuWebhookView& view) {
  BotSettingsAuthority authority = TRY(AuthorizeStandardBotSettingsAccess());
  const AuthorizedSettingsScope* scope = authority ? &*authority : nullptr;
  TRY(parts_.writes.WithBotSettingsConfigLock(
      scope, true, nullptr, [&](config::Config& cfg) { return ApplyBotFeishuWebhook(cfg, view); }, {}));
  RefreshBotRuntimeAsync();
  return BotFeishuWebhook();
}

}  // namespace kestrune::desktop
