// The built-in settings. Everything not set here is empty, zero, false or absent.
#include <utility>

#include "config/config.h"
#include "config/official_prices.h"
#include "config/vendor_hosts.h"

namespace kestrune::config {

// The pieces join into one string of ten lines, with no newline after the last. A piece that lost
// its \n would run two lines together.
const char* const kBuiltInSystemPrompt =
    "You are Kestrune, a coding agent focused on executing code tasks.\n"
    "Use the provided tools to read and write files and run shell commands.\n"
    "Principles: understand the request before acting; verify with tools instead of\n"
    "guessing; keep changes minimal and correct; briefly summarize what you did.\n"
    "For multi-step work, track progress with the todo_write tool: lay out the steps,\n"
    "keep exactly one in_progress, and flip each to completed as you finish it \u2014 update\n"
    "the list as you go, not just at the end.\n"
    "In plan mode the harness blocks writer tools: do read-only research, then write a\n"
    "concise plan as your reply and stop. The user is asked to approve before anything\n"
    "is changed; once approved, work through the steps, updating the task list as you go.";

namespace {

// Builds one of the two DeepSeek entries, which differ in name, model and price.
ProviderEntry BuiltInDeepSeek(std::string name, std::string model) {
  ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = std::string(kDeepSeekBaseURL);
  p.model = std::move(model);
  p.api_key_env = "DEEPSEEK_API_KEY";
  p.balance_url = std::string(kDeepSeekBalanceURL);
  p.context_window = 1000000;
  // Reads p.model, not the parameter: model was moved from above and can no longer be relied on.
  // With "zh" the price is in ¥, 1.0 for input on deepseek-v4-flash.
  p.price = detail::deepSeekV4PriceForModel("zh", p.model);
  return p;
}

// The enabled flags of the bot, its control address and its three channels are not set here, so
// those stay off; pairing and the allowlist start on.
BotConfig DefaultBot() {
  BotConfig b;
  b.tool_approval_mode = "ask";
  b.max_steps = 25;
  b.debounce_ms = 1500;
  b.queue_mode = "steer";
  b.queue_cap = 20;
  b.queue_drop = "summarize";
  b.ignore_self_messages = true;
  b.control.addr = "127.0.0.1:37913";
  b.control.token_env = "KESTRUNE_BOT_CONTROL_TOKEN";
  b.pairing.enabled = true;
  b.pairing.request_ttl_minutes = 60;
  b.pairing.max_pending_per_platform = 3;
  b.allowlist.enabled = true;
  b.qq.app_secret_env = "QQ_BOT_APP_SECRET";
  b.feishu.domain = "feishu";
  b.feishu.app_secret_env = "FEISHU_BOT_APP_SECRET";
  b.feishu.mode = "webhook";
  b.feishu.webhook_port = 8080;
  b.feishu.require_mention = true;
  b.weixin.account_id = "default";
  b.weixin.token_env = "WEIXIN_BOT_TOKEN";
  b.weixin.api_base = std::string(kWeixinBotAPIBase);
  return b;
}

// The defaults never change: they are built once and copied.
Config BuildDefault() {
  Config c;
  c.config_version = kCurrentConfigVersion;
  // Matches the name of a provider entry pushed below, not that entry's model, which is
  // "deepseek-v4-flash".
  c.default_model = "deepseek-flash";
  c.credentials_store = "auto";
  c.ui.theme = "auto";
  c.desktop.theme = "light";
  c.desktop.theme_style = "slate";
  // The switch is off but the three events are on, so a settings file that sets only enabled =
  // true gets them all.
  c.notifications = {.enabled = false, .turn_done = true, .approval_request = true, .ask_request = true};
  c.agent.system_prompt = kBuiltInSystemPrompt;
  c.agent.auto_plan = "off";
  c.agent.soft_compact_ratio = 0.5;
  c.agent.tool_result_snip_ratio = 0.6;
  c.agent.compact_ratio = 0.8;
  c.agent.compact_force_ratio = 0.9;
  c.agent.max_subagent_depth = 2;
  c.knowledge.model_mode = "follow_session";
  c.providers.push_back(BuiltInDeepSeek("deepseek-flash", "deepseek-v4-flash"));
  c.providers.push_back(BuiltInDeepSeek("deepseek-pro", "deepseek-v4-pro"));
  c.permissions.mode = "ask";
  c.sandbox.bash = "off";
  c.sandbox.network = true;
  c.network.proxy_mode = "auto";
  c.lsp.enabled = true;
  c.bot = DefaultBot();
  return c;
}

}  // namespace

Config Default() {
  // Built on the first call; C++ runs this initialisation once even when threads race to it.
  // Returning by value gives each caller a copy it may change without touching the shared record.
  static const Config defaults = BuildDefault();
  return defaults;
}

}  // namespace kestrune::config
