// The bot pages' side of the chat-bot runtime: loading the bot settings, restarting the
// gateway from them, the page's status read and the approval mode a chat chose.
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "botruntime/wiring.h"
#include "config/credentials.h"
#include "config/roots.h"
#include "desktop/bots/bot_pages.h"
#include "desktop/bots/bot_runtime.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_scope.h"
#include "desktop/settings/settings_view.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/settings_write.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Returned by the approval-mode edit when nothing may be saved: nothing is written.
const Error kErrBotModeNotSaved = Error::New("bot tool approval mode not saved");

bool BotModeSenderIsAdmin(const config::BotAllowlist& a, std::string_view platform, const std::string& sender) {
  const std::vector<std::string>* admins = nullptr;
  if (platform == bot::kPlatformQQ) admins = &a.qq_admins;
  if (platform == bot::kPlatformFeishu) admins = &a.feishu_admins;
  if (platform == bot::kPlatformWeixin) admins = &a.weixin_admins;
  if (!admins || sender.empty()) return false;
  for (const auto& id : *admins)
    if (strings::Trimmed(id) == sender) return true;
  return false;
}

}  // namespace

Result<config::Config> BotPages::LoadDesktopBotConfig() {
  // Into the credential store, never the environment: a child process must not
  // inherit the bots' secrets.
  config::Credentials().LoadFile(config::UserCredentialsPath());
  DesktopUserConfig loaded = TRY(parts_.writes.LoadDesktopUserConfigForRead());
  return std::move(loaded.config);
}

void BotPages::RefreshBotRuntime(DesktopBotRuntime& runtime) {
  Result<config::Config> cfg = LoadDesktopBotConfig();
  if (!cfg) {
    runtime.Stop("error", cfg.error().Text());
    return;
  }
  // The status carries a failed start's error; nothing else reports it.
  (void)runtime.Apply(parts_.host.BootContext(), &*cfg, GlobalTabWorkspaceRoot(),
                      [this](const bot::InboundMessage& msg, const std::string& mode) {
                        return PersistRemoteBotToolApprovalMode(msg, mode);
                      });
}

Result<BotRuntimeStatusView> BotPages::BotRuntimeStatus() {
  BotSettingsAuthority authority = TRY(AuthorizeStandardBotSettingsAccess());
  BotRuntimeStatusView view = parts_.bots->RuntimeStatus();
  TRY(RevalidateStandardBotSettingsAccess(authority));
  return view;
}

Error BotPages::PersistRemoteBotToolApprovalMode(const bot::InboundMessage& msg, std::string_view mode) {
  const std::string normalized = NormalizeBotConnectionToolApprovalMode(mode);
  if (normalized.empty()) return {};
  const std::string id = strings::Trimmed(msg.connection_id);
  const std::string sender = strings::Trimmed(msg.operator_id.empty() ? msg.user_id : msg.operator_id);
  // A chat's choice lasts only where it cannot widen anyone else's access: in its own
  // connection, and beyond "ask" only when an administrator made it. The live session
  // keeps the mode the gateway gave it either way.
  Error err = parts_.writes.ApplyConfigOnly([&](config::Config& cfg) -> Error {
    if (id.empty()) return kErrBotModeNotSaved;
    for (auto& c : cfg.bot.connections) {
      if (c.id != id && botruntime::ConnectionRuntimeID(c) != id) continue;
      if (normalized != "ask" && !BotModeSenderIsAdmin(cfg.bot.allowlist, msg.platform, sender))
        return kErrBotModeNotSaved;
      c.tool_approval_mode = normalized;
      c.updated_at = FormatRFC3339(SystemClock().Now().UTC().Truncate(std::chrono::seconds(1)));
      return {};
    }
    return kErrBotModeNotSaved;
  });
  if (err.Is(kErrBotModeNotSaved)) {
    log::Warn("bot tool approval mode kept for this session only", {{"platform", msg.platform}, {"mode", normalized}});
    return {};
  }
  return err;
}

}  // namespace kestrune::desktop
