/*
 * Compares Default() with a second record written out by hand, mostly from literals, so a changed
 * constant or a forgotten setting fails here. The comparison goes section by section and then over
 * the whole record. The prompt needs a test of its own, because both records take it from the same
 * constant and would agree on any text. The last test shows that a caller may change its copy
 * without affecting other copies or later calls.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/config.h"

namespace kestrune::config {
namespace {

// Spells out the addresses instead of using the named constants behind Default(), so an accidental
// change to one of those is noticed.
ProviderEntry WantDeepSeek(std::string name, std::string model, Pricing price) {
  ProviderEntry p;
  p.name = std::move(name);
  p.kind = "openai";
  p.base_url = "https://api.deepseek.com";
  p.model = std::move(model);
  p.api_key_env = "DEEPSEEK_API_KEY";
  p.balance_url = "https://api.deepseek.com/user/balance";
  p.context_window = 1000000;
  p.price = std::move(price);
  return p;
}

// The whole record written out independently: every value not set here must be
// empty, zero, false or absent in Default().
Config WantDefault() {
  Config c;
  // A literal, so raising kCurrentConfigVersion fails this test until the number here is raised
  // too.
  c.config_version = 4;
  c.default_model = "deepseek-flash";
  c.credentials_store = "auto";
  c.ui.theme = "auto";
  c.desktop.theme = "light";
  c.desktop.theme_style = "slate";
  c.notifications.turn_done = true;
  c.notifications.approval_request = true;
  c.notifications.ask_request = true;
  c.agent.system_prompt = kBuiltInSystemPrompt;
  c.agent.auto_plan = "off";
  c.agent.soft_compact_ratio = 0.5;
  c.agent.tool_result_snip_ratio = 0.6;
  c.agent.compact_ratio = 0.8;
  c.agent.compact_force_ratio = 0.9;
  c.agent.max_subagent_depth = 2;
  c.knowledge.model_mode = "follow_session";
  // The input price is the second number: 1.0 for flash and 3.0 for pro.
  c.providers = {WantDeepSeek("deepseek-flash", "deepseek-v4-flash", {0.02, 1.0, 2.0, "¥"}),
                 WantDeepSeek("deepseek-pro", "deepseek-v4-pro", {0.025, 3.0, 6.0, "¥"})};
  c.permissions.mode = "ask";
  c.sandbox.bash = "off";
  c.sandbox.network = true;
  c.network.proxy_mode = "auto";
  c.lsp.enabled = true;
  BotConfig& b = c.bot;
  b.tool_approval_mode = "ask";
  b.max_steps = 25;
  b.debounce_ms = 1500;
  b.queue_mode = "steer";
  b.queue_cap = 20;
  b.queue_drop = "summarize";
  b.ignore_self_messages = true;
  b.control = {.enabled = false, .addr = "127.0.0.1:37913", .token_env = "KESTRUNE_BOT_CONTROL_TOKEN"};
  b.pairing = {.enabled = true, .request_ttl_minutes = 60, .max_pending_per_platform = 3};
  b.allowlist.enabled = true;
  b.qq.app_secret_env = "QQ_BOT_APP_SECRET";
  b.feishu = {.enabled = false,
              .domain = "feishu",
              .app_id = "",
              .app_secret_env = "FEISHU_BOT_APP_SECRET",
              .verification_token = "",
              .mode = "webhook",
              .webhook_port = 8080,
              .require_mention = true};
  b.weixin.account_id = "default";
  b.weixin.token_env = "WEIXIN_BOT_TOKEN";
  b.weixin.api_base = "https://ilinkai.weixin.qq.com";
  return c;
}

TEST(Default, EveryKeyAndDefault) {
  const Config got = Default();
  const Config want = WantDefault();
  // Section by section first, so a failure names the section.
  EXPECT_EQ(got.ui, want.ui);
  EXPECT_EQ(got.desktop, want.desktop);
  EXPECT_EQ(got.notifications, want.notifications);
  EXPECT_EQ(got.agent, want.agent);
  EXPECT_EQ(got.knowledge, want.knowledge);
  ASSERT_EQ(got.providers.size(), 2u);
  EXPECT_EQ(got.providers[0], want.providers[0]);
  EXPECT_EQ(got.providers[1], want.providers[1]);
  EXPECT_EQ(got.tools, want.tools);
  EXPECT_EQ(got.permissions, want.permissions);
  EXPECT_EQ(got.sandbox, want.sandbox);
  EXPECT_EQ(got.network, want.network);
  EXPECT_EQ(got.environment, want.environment);
  EXPECT_EQ(got.skills, want.skills);
  EXPECT_EQ(got.statusline, want.statusline);
  EXPECT_EQ(got.lsp, want.lsp);
  EXPECT_EQ(got.bot, want.bot);
  // Catches what no section above covers, such as config_version and default_model.
  EXPECT_EQ(got, want);
  // The optional values stay unset rather than taking their reading.
  EXPECT_FALSE(got.desktop.check_updates.has_value());
  EXPECT_FALSE(got.agent.cold_resume_prune.has_value());
  EXPECT_FALSE(got.agent.keep.has_value());
  EXPECT_FALSE(got.tools.bash_timeout_seconds.has_value());
  EXPECT_TRUE(got.providers[0].extra_body.is_null());
}

TEST(Default, BuiltInPromptIsTenLinesWithoutFinalNewline) {
  const std::string prompt = kBuiltInSystemPrompt;
  const std::vector<std::string> lines = strings::Split(prompt, "\n");
  // A newline at the very end would add an eleventh, empty piece. The test stops here on a
  // mismatch, as the lines below index up to 9.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "You are Kestrune, a coding agent focused on executing code tasks.");
  EXPECT_EQ(lines[5],
            "keep exactly one in_progress, and flip each to completed as you finish it \xE2\x80\x94 update");
  EXPECT_EQ(lines[9], "is changed; once approved, work through the steps, updating the task list as you go.");
}

// Changes one copy at several depths: inside an optional price, in the provider list, in a map and
// in a nested list. Both the copy made earlier and a new one must be unaffected.
TEST(Default, CallsShareNothing) {
  Config a = Default();
  Config b = Default();
  a.providers[0].price->input = 99;
  a.providers.pop_back();
  a.agent.subagent_models["task"] = "x";
  a.bot.allowlist.qq_users.push_back("u");
  EXPECT_EQ(b, Default());
  EXPECT_EQ(b.providers[0].price->input, 1.0);
}

}  // namespace
}  // namespace kestrune::config
