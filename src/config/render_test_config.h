// For the package's tests: a configuration that sets every key the rendering can
// write, each in the form the rendering writes it (normalised vocabulary, explicit
// optional values), so that rendering and decoding it gives it back unchanged.
#pragma once

#include "config/config.h"

namespace kestrune::config::testing {

// Starts from Default(), so the built-in providers stay ahead of the one added here. The golden
// files and the read-back test share this config: a changed value means regenerating the goldens,
// and a new rendered key needs a value here, different from its default, to be covered.
inline Config EveryLineConfig() {
  Config c = Default();
  c.default_model = "gateway/gpt-x";
  c.language = "zh";
  c.credentials_store = "keyring";
  // This close_behavior is written only in the project scope, where "exit" becomes "quit"; the
  // read-back test clears it before comparing the other scopes.
  c.ui = {.theme = "dark", .theme_style = "aurora", .shortcut_layout = "desktop", .close_behavior = "exit",
          .show_reasoning = true, .cursor_shape = "block"};
  DesktopConfig& d = c.desktop;
  d.language = "zh-TW";
  d.layout_style = "creation";
  d.theme = "dark";
  d.theme_style = "ember";
  d.close_behavior = "quit";
  d.display_mode = "compact";
  d.status_bar_style = "icon";
  d.status_bar_items = {"cost", "model"};
  d.default_tool_approval_mode = "yolo";
  d.check_updates = false;
  d.provider_access = {"gateway", "deepseek-flash"};
  d.expand_thinking = true;
  d.density = "compact";
  d.scale = "xlarge";
  d.ui_font = "custom";
  d.ui_font_custom = "Inter";
  d.code_font = "custom";
  d.code_font_custom = "Iosevka Term";
  d.code_size = 15;
  d.motion = "reduced";
  d.contrast = "more";
  d.transparency = "reduced";
  // Assigning a braced value replaces the whole struct: a member not named takes the type's own
  // default, not the one from Default(). The names must follow the order of declaration.
  c.notifications = {.enabled = true, .turn_done = false, .approval_request = false, .ask_request = true};
  AgentConfig& a = c.agent;
  // Holds a newline, three double quotes and one backslash, the characters that a TOML string must
  // escape or that could end a multi-line one early.
  a.system_prompt = "Be brief.\nQuote \"\"\" and \\ stay.";
  a.system_prompt_file = "prompts/system.md";
  a.max_steps = 40;
  a.planner_max_steps = 8;
  a.temperature = 0.7;
  a.planner_model = "deepseek-pro";
  a.guardian_model = "deepseek-flash";
  a.guardian_temperature = 0.25;
  a.subagent_model = "deepseek-pro";
  // Several entries per map make the repeated-rendering test depend on a stable order.
  a.subagent_models = {{"security_review", "deepseek-pro"}, {"review", "gateway/gpt-x"}};
  a.subagent_effort = "high";
  a.subagent_efforts = {{"task", "high"}, {"review", "max"}};
  a.max_subagent_depth = 3;
  a.output_style = "concise";
  a.auto_plan = "on";
  a.reasoning_language = "en";
  a.auto_plan_classifier = "deepseek-flash";
  a.soft_compact_ratio = 0.45;
  a.tool_result_snip_ratio = 0.55;
  a.compact_ratio = 0.75;
  a.compact_force_ratio = 0.95;
  a.keep = std::vector<std::string>{"errors", "user_marked"};
  a.recent_keep = 4;
  a.cold_resume_prune = false;
  a.plan_mode_allowed_tools = {"custom_reader"};
  a.plan_mode_read_only_commands = {"gh issue view", "gh pr diff"};
  a.memory_compiler = {.enabled = false, .verbosity = "compact"};
  c.knowledge = {.model_mode = "fixed", .model = "gateway/gpt-x"};

  ProviderEntry g;
  g.name = "gateway";
  g.kind = "openai";
  g.base_url = "https://gateway.example/v1";
  g.chat_url = "https://gateway.example/v1/chat";
  // With a list present the rendering skips the single model, so g.model stays empty; a value
  // there would be lost on reading back and break the comparison.
  g.models = {"gpt-x", "gpt-y"};
  g.models_url = "https://gateway.example/v1/models";
  g.default_model = "gpt-x";
  g.api_key_env = "GATEWAY_API_KEY";
  g.preset_id = "gateway-preset";
  g.preset_version = 2;
  g.headers = {{"X-Team", "core"}, {"User-Agent", "kestrune"}};
  // Keys in the order a decoded table lists them (sorted), as the record compares them.
  g.extra_body = Json{{"stream_options", Json{{"include_usage", true}}}, {"tags", Json::array({"a"})}, {"top_k", 40}};
  g.auth_header = true;
  g.balance_url = "https://gateway.example/balance";
  g.context_window = 200000;
  g.price = Pricing{0.1, 1.5, 6, "$"};
  // These amounts strain number formatting: printf's %g would turn 0.00001 into 1e-05 and 1234567
  // into 1.23457e+06, losing digits. The currency sign lies outside ASCII.
  g.prices = {{"gpt-y", Pricing{0.00001, 2, 1234567, "¥"}}};
  g.thinking = "enabled";
  g.effort = "high";
  g.vision = true;
  g.vision_models = std::vector<std::string>{"gpt-x"};
  g.vision_detail = "high";
  g.reasoning_protocol = "openai";
  g.supported_efforts = {"low", "high"};
  g.default_effort = "low";
  g.model_overrides = {{"gpt-y", ProviderModelOverride{"deepseek", std::vector<std::string>{"max"}, "max", true}}};
  g.no_proxy = true;
  // Stores a copy, so changes to g after this line would not reach the config.
  c.providers.push_back(g);

  c.tools.enabled = {"read_file", "bash"};
  // This and the next two limits are values the accessors leave alone, as a clamped number would
  // not read back equal.
  c.tools.bash_timeout_seconds = 60;
  c.tools.mcp_call_timeout_seconds = 900;
  c.tools.background_jobs.stalled_warning_seconds = 600;
  c.tools.search = {.engine = "native", .rg_path = "/usr/bin/rg"};
  c.tools.shell = {.prefer = "bash", .path = "/bin/bash"};
  c.permissions = {.mode = "allow", .allow = {"Bash(go test:*)"}, .ask = {"Edit(src/**)"}, .deny = {"Bash(rm -rf*)"}};
  c.sandbox = {.workspace_root = "/work", .allow_write = {"/tmp"}, .forbid_read = {"secrets"}, .bash = "enforce",
               .network = false};
  // Fills both the URL and the separate proxy table so that each is written. The password must
  // come back as the literal ${PROXY_PASSWORD}, not expanded.
  c.network = {.proxy_mode = "custom",
               .proxy_url = "socks5://127.0.0.1:7890",
               .no_proxy = "localhost,.local",
               .proxy = {.type = "http", .server = "127.0.0.1", .port = 8080, .username = "me",
                         .password = "${PROXY_PASSWORD}"}};
  // The name "node js" contains a space, which a bare TOML key cannot, so the rendering has to
  // quote it. The "c++" server below needs the same.
  c.environment = {.enabled = false, .tools = {{"go", "/usr/local/go/bin/go"}, {"node js", "/usr/bin/node"}}};
  c.skills = {.paths = {"~/my-skills"}, .excluded_paths = {"~/.agents/skills"}, .disabled_skills = {"review"},
              .max_depth = 2};
  c.statusline.command = "my-statusline.sh";
  c.lsp.enabled = false;
  c.lsp.servers["go"] = {.command = "gopls", .args = std::vector<std::string>{"serve"}, .env = {{"GOFLAGS", "-mod=mod"}},
                         .language_id = "go", .extensions = {".go"}, .install_hint = "go install gopls"};
  c.lsp.servers["c++"] = {.command = "clangd", .args = {}, .env = {}, .language_id = "", .extensions = {".cc"},
                          .install_hint = ""};

  // A reference, like d and a above: the assignments change c directly and need no copy back.
  BotConfig& b = c.bot;
  b.enabled = true;
  b.model = "deepseek-pro";
  b.tool_approval_mode = "auto";
  b.max_steps = 30;
  b.debounce_ms = 900;
  b.queue_mode = "collect";
  b.queue_cap = 5;
  b.queue_drop = "old";
  b.ignore_self_messages = false;
  b.self_user_ids = {.qq = {"q1"}, .feishu = {}, .weixin = {"w1", "w2"}};
  b.control = {.enabled = true, .addr = "127.0.0.1:4000", .token_env = "BOT_TOKEN"};
  b.pairing = {.enabled = false, .request_ttl_minutes = 30, .max_pending_per_platform = 2};
  b.allowlist.allow_all = true;
  b.allowlist.qq_users = {"u1"};
  b.allowlist.feishu_groups = {"g1"};
  b.qq = {.enabled = true, .app_id = "qq-app", .app_secret_env = "QQ_SECRET", .sandbox = true};
  // Set field by field, so feishu members not named here keep their values from Default(), unlike
  // qq, which is replaced whole.
  b.feishu.enabled = true;
  b.feishu.app_id = "cli_1";
  b.feishu.domain = "lark";
  b.feishu.verification_token = "${FEISHU_VERIFY}";
  b.feishu.mode = "websocket";
  b.feishu.webhook_port = 9090;
  b.feishu.require_mention = false;
  b.weixin = {.enabled = true, .account_id = "acc", .token_env = "WX_TOKEN", .api_base = "https://wx.example"};
  BotRouteConfig route;
  route.platform = "qq";
  route.chat_id = "c1";
  route.model = "deepseek-flash";
  b.routes = {route};
  BotConnectionConfig conn;
  conn.id = "conn-1";
  conn.provider = "feishu";
  conn.domain = "feishu";
  conn.label = "Team chat";
  conn.enabled = true;
  conn.status = "connected";
  conn.model = "deepseek-pro";
  conn.tool_approval_mode = "ask";
  conn.workspace_root = "/work";
  conn.last_error = "none";
  conn.created_at = "2026-01-02T03:04:05Z";
  conn.updated_at = "2026-01-03T03:04:05Z";
  conn.credential = {.app_id = "cli_2", .app_secret_env = "FS_SECRET", .account_id = "", .token_env = ""};
  BotConnectionSessionMapping m;
  m.remote_id = "r1";
  m.session_id = "s1";
  m.chat_type = "group";
  // The mapping must be in place before conn is copied into b.connections on the next line.
  conn.session_mappings = {m};
  b.connections = {conn};

  PluginEntry p;
  p.name = "github";
  p.command = "github-mcp";
  p.args = {"--stdio"};
  p.env = {{"GITHUB_TOKEN", "${GITHUB_TOKEN}"}};
  p.call_timeout_seconds = 120;
  p.tool_timeout_seconds = {{"search", 30}};
  p.trusted_read_only_tools = {"search"};
  p.auto_start = false;
  // The second plugin is reached by URL with headers, where the first runs a command, so both
  // kinds of entry are rendered.
  PluginEntry h;
  h.name = "stripe";
  h.type = "http";
  h.url = "https://mcp.stripe.example";
  h.headers = {{"Authorization", "Bearer ${STRIPE_KEY}"}};
  // Replaces the list instead of appending, so exactly these two plugins remain, in this order.
  c.plugins = {p, h};
  return c;
}

}  // namespace kestrune::config::testing
