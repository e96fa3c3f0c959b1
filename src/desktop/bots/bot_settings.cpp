#include "desktop/bots/bot_settings.h"

#include <vector>

#include "base/strings.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

std::string ConnectionRuntimeID(const config::BotConnectionConfig& connection) {
  std::string id = strings::Trimmed(connection.id);
  if (!id.empty()) return id;
  std::string provider = strings::Trimmed(connection.provider);
  if (provider.empty()) return "";
  std::string domain = strings::Trimmed(connection.domain);
  return domain.empty() ? provider : provider + "-" + domain;
}

Result<std::string> ValidatedBotToolApprovalMode(std::string_view mode) {
  const std::string m = strings::ToLower(strings::TrimSpace(mode));
  if (m == "ask" || m == "auto") return m;
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return std::string("yolo");
  return Fail(i18n::SayKeptError(i18n::text::kErrBotApprovalModeInvalidFmt, mode));
}

bool BotSecretEnvName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return name.ends_with("_BOT_APP_SECRET") || name.ends_with("_BOT_TOKEN");
}

bool BotSecretEnvAllowed(const config::Config* cfg, std::string_view raw) {
  const std::string name = strings::Trimmed(raw);
  if (cfg == nullptr || !BotSecretEnvName(name)) return false;
  const config::BotConfig& bot = cfg->bot;
  std::vector<std::string_view> refs = {bot.qq.app_secret_env, bot.feishu.app_secret_env, bot.weixin.token_env};
  for (const auto& c : bot.connections) {
    refs.push_back(c.credential.app_secret_env);
    refs.push_back(c.credential.token_env);
  }
  for (std::string_view ref : refs)
    if (strings::TrimSpace(ref) == name) return true;
  return false;
}

}  // namespace kestrune::desktop
