#include "desktop/bots/bot_feishu_webhook.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/config.h"
#include "desktop/bots/bot_views.h"
#include "i18n/shown.h"
#include "i18n/shown_texts.h"

namespace kestrune::desktop {
namespace {

constexpr auto kBotFeishuWebhookFields = json::Fields(
    json::Field{"enabled", &BotFeishuWebhookView::enabled}, json::Field{"domain", &BotFeishuWebhookView::domain},
    json::Field{"appId", &BotFeishuWebhookView::app_id},
    json::Field{"appSecretEnv", &BotFeishuWebhookView::app_secret_env},
    json::Field{"secretSet", &BotFeishuWebhookView::secret_set},
    json::Field{"verificationTokenSet", &BotFeishuWebhookView::verification_token_set},
    json::Field{"webhookPort", &BotFeishuWebhookView::webhook_port},
    json::Field{"requireMention", &BotFeishuWebhookView::require_mention},
    json::Field{"verificationToken", &BotFeishuWebhookView::verification_token});

}  // namespace

KESTRUNE_JSON_RECORD(BotFeishuWebhookView, kBotFeishuWebhookFields, "BotFeishuWebhookView")
KESTRUNE_WIRE_RECORD(BotFeishuWebhookView, kBotFeishuWebhookFields, "BotFeishuWebhookView");

BotFeishuWebhookView BotFeishuWebhookViewOf(const config::Config& cfg) {
  const config::FeishuBotConfig& f = cfg.bot.feishu;
  BotFeishuWebhookView v;
  // No mode is the adapter's webhook mode, as the file keeps it.
  v.enabled = f.enabled && (strings::IsBlank(f.mode) || strings::EqualFold(strings::TrimSpace(f.mode), "webhook"));
  v.domain = strings::EqualFold(strings::TrimSpace(f.domain), "lark") ? "lark" : "feishu";
  v.app_id = f.app_id;
  v.app_secret_env = f.app_secret_env.empty() ? kDefaultFeishuSecretEnv : f.app_secret_env;
  v.secret_set = BotEnvIsSet(v.app_secret_env);
  v.verification_token_set = !strings::IsBlank(f.verification_token);
  v.webhook_port = f.webhook_port;
  v.require_mention = f.require_mention;
  return v;
}

Error ApplyBotFeishuWebhook(config::Config& cfg, const BotFeishuWebhookView& v) {
  config::FeishuBotConfig& f = cfg.bot.feishu;
  const std::string app_id = strings::Trimmed(v.app_id);
  if (v.enabled && app_id.empty()) return i18n::SayError(i18n::text::kBotFeishuWebhookNeedsAppID);
  if (v.webhook_port < 0 || v.webhook_port > 65535) return i18n::SayError(i18n::text::kBotFeishuWebhookBadPortFmt, v.webhook_port);
  const std::string token = strings::Trimmed(v.verification_token);
  if (v.enabled && token.empty() && strings::IsBlank(f.verification_token))
    return i18n::SayError(i18n::text::kBotFeishuWebhookNeedsToken);
  const std::string env = strings::Trimmed(v.app_secret_env);
  f.enabled = v.enabled;
  f.mode = "webhook";
  f.domain = strings::EqualFold(strings::TrimSpace(v.domain), "lark") ? "lark" : "feishu";
  f.app_id = app_id;
  f.app_secret_env = env.empty() ? kDefaultFeishuSecretEnv : env;
  if (!token.empty()) f.verification_token = token;
  f.webhook_port = v.webhook_port;
  f.require_mention = v.require_mention;
  if (v.enabled) cfg.bot.enabled = true;
  return {};
}

}  // namespace kestrune::desktop
