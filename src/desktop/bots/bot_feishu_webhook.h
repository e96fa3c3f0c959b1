// A Feishu/Lark bot that receives its events by webhook (the platform posts them to
// this computer) rather than through the long connection: the [bot.feishu] section,
// shown and written by the bots page. Its app secret is stored apart, through the
// bot secret setter, under the variable named here; the verification token, which the
// platform sends with every event, stays in the user file (readable by its owner only).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::config {
struct Config;
}  // namespace kestrune::config

namespace kestrune::desktop {

struct BotFeishuWebhookView {
  bool enabled = false;
  std::string domain;  // "feishu" or "lark"
  std::string app_id;
  std::string app_secret_env;
  bool secret_set = false;  // shown only
  bool verification_token_set = false;  // shown only: the token itself never leaves
  int64_t webhook_port = 0;  // 0: the adapter's default port
  bool require_mention = false;
  // What the page sends; blank keeps the stored token.
  std::string verification_token;
};
void to_json(Json& j, const BotFeishuWebhookView& v);
Error FromJson(const Json& j, BotFeishuWebhookView* out);

inline constexpr const char* kDefaultFeishuSecretEnv = "FEISHU_APP_SECRET";

// The section as the page shows it (a section in another mode shows as not enabled).
BotFeishuWebhookView BotFeishuWebhookViewOf(const config::Config& cfg);
// Writes the section in webhook mode from the page's values and switches the bots on;
// refuses a blank app id, a port outside 1..65535 (0 takes the default), and a
// webhook without a verification token, which would answer anyone.
Error ApplyBotFeishuWebhook(config::Config& cfg, const BotFeishuWebhookView& v);

}  // namespace kestrune::desktop
