/*
 * Checks DecodeTOML from two sides: a settings file that sets many keys must give an exact record,
 * and short texts pin down the layering, number and error rules. The Want helpers build expected
 * records by hand, so a key that lands in the wrong field shows up as an unequal record. Decoding
 * writes into a record the caller supplies: a test that starts from a plain Config sees just what
 * the text sets, while one that starts from Default() also sees what is kept. The two error tests
 * compare the record with a fresh Default() to show that nothing was half written.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::config {
namespace {

// Reads raw bytes, so line ends reach the parser unchanged. A file that cannot be opened gives an
// empty string, and the test then fails at its comparisons rather than here.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_CONFIG_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Here model is "m1" and default_model is "m2", so a decoder that swapped the two would not
// compare equal.
ProviderEntry WantProvider() {
  ProviderEntry p;
  p.name = "prov";
  p.kind = "anthropic";
  p.base_url = "https://api.example.test/v1";
  p.chat_url = "https://api.example.test/v1/chat";
  p.model = "m1";
  p.models = {"m1", "m2"};
  p.models_url = "https://api.example.test/models";
  p.default_model = "m2";
  p.api_key_env = "PROV_KEY";
  p.preset_id = "example";
  p.preset_version = 1;
  p.headers = {{"X-Team", "core"}};
  // A free-form TOML table becomes JSON with its types kept: a boolean, a nested table, a float, a
  // mixed array and an integer each appear at the top level.
  p.extra_body = Json::parse(R"({"flag":true,"nested":{"deep":"x"},"ratio":0.5,"tags":["a",1],"top_k":5})");
  p.auth_header = true;
  p.balance_url = "https://api.example.test/balance";
  p.context_window = 200000;
  p.price = Pricing{0.1, 1, 4.5, "$"};
  p.prices = {{"m2", Pricing{0.2, 2, 8, "$"}}};
  p.thinking = "adaptive";
  p.effort = "high";
  p.vision = true;
  p.vision_models = std::vector<std::string>{"m2"};
  p.vision_detail = "low";
  p.reasoning_protocol = "openai";
  p.supported_efforts = {"low", "high"};
  p.default_effort = "low";
  p.model_overrides = {{"m2", ProviderModelOverride{"deepseek", std::vector<std::string>{"max"}, "max", false}}};
  p.no_proxy = true;
  return p;
}

PluginEntry WantPlugin() {
  PluginEntry p;
  p.name = "files";
  p.type = "stdio";
  p.command = "mcp-files";
  // Decoding leaves references alone, so the "${HOME}" argument is expected back letter for
  // letter.
  p.args = {"--root", "${HOME}"};
  p.env = {{"LEVEL", "debug"}};
  p.url = "https://mcp.example.test";
  p.headers = {{"X-A", "b"}};
  p.call_timeout_seconds = 90;
  p.tool_timeout_seconds = {{"slow_tool", 600}};
  p.trusted_read_only_tools = {"list"};
  p.auto_start = false;
  p.tier = "eager";
  return p;
}

// Starts from a plain BotConfig, not from the built-in bot settings, so a field left out here must
// still have its plain initial value after decoding.
BotConfig WantBot() {
  BotConfig b;
  b.enabled = true;
  b.model = "prov/bot";
  b.tool_approval_mode = "yolo";
  b.max_steps = 9;
  b.debounce_ms = 500;
  b.queue_mode = "collect";
  b.queue_cap = 5;
  b.queue_drop = "old";
  b.ignore_self_messages = false;
  b.self_user_ids = {{"q1"}, {"f1"}, {"w1"}};
  b.control = {true, "127.0.0.1:1", "CTRL_TOKEN"};
  b.pairing = {false, 10, 1};
  // Twelve one-item lists, each with its own value, so two lists that trade places make the
  // records unequal.
  b.allowlist = {false, true, {"qu"}, {"fu"}, {"wu"}, {"qa"}, {"fa"}, {"wa"},
                 {"qd"},  {"fd"}, {"wd"}, {"qg"}, {"fg"}, {"wg"}};
  b.qq = {true, "qq-app", "QQ_SECRET", true};
  // Filled by position: "lark" is the domain, "fs-app" the app_id, "websocket" the mode and 9000
  // the webhook_port.
  b.feishu = {true, "lark", "fs-app", "FS_SECRET", "vt", "websocket", 9000, false};
  b.weixin = {true, "acc", "WX_TOKEN", "https://wx.example.test"};
  b.routes = {{"c1", "qq", "group", "g1", "u1", "t1", "prov/route", "ask", "/w/route"}};
  BotConnectionConfig c;
  c.id = "c1";
  c.provider = "qq";
  c.domain = "qq.example";
  c.label = "QQ main";
  c.enabled = true;
  c.status = "connected";
  c.model = "prov/conn";
  c.tool_approval_mode = "auto";
  c.workspace_root = "/w/conn";
  c.credential = {"a", "B_SECRET", "c", "D_TOKEN"};
  c.session_mappings = {{"r1", "s1", "bot", "private", "u9", "th", "chat", "/w/map", "2026-01-04T00:00:00Z"}};
  c.last_error = "none yet";
  c.created_at = "2026-01-02T03:04:05Z";
  c.updated_at = "2026-01-03T03:04:05Z";
  b.connections = {c};
  return b;
}

TEST(DecodeTOML, MapsEveryKeyAndType) {
  // A plain Config, so the values checked below come from the file and not from the built-in
  // settings.
  Config got;
  ASSERT_FALSE(DecodeTOML(ReadTestdata("every_key.toml"), got));

  EXPECT_EQ(got.config_version, 3);
  EXPECT_EQ(got.default_model, "prov/m1");
  EXPECT_EQ(got.language, "zh");
  EXPECT_EQ(got.credentials_store, "file");
  EXPECT_EQ(got.ui, (UIConfig{"dark", "ember", "desktop", "quit", true, "bar"}));

  // Filled by position in declaration order: a field inserted into DesktopConfig shifts the values
  // after it, so this list must change along with the struct.
  DesktopConfig d{"zh-TW", "classic", "dark", "midnight", "background", "compact", "icon", {"model", "cost"}, "auto",
                  false,   {"deepseek"}, true, "compact", "large", "custom", "Inter", "jetbrains", "Fira", 15,
                  "reduced", "more", "reduced"};
  EXPECT_EQ(got.desktop, d);
  EXPECT_EQ(got.notifications, (NotificationsConfig{true, false, false, false}));

  AgentConfig a;
  a.system_prompt = "be brief";
  a.system_prompt_file = "prompt.md";
  a.max_steps = 7;
  a.planner_max_steps = 3;
  a.temperature = 0.25;
  a.planner_model = "prov/planner";
  a.guardian_model = "prov/guard";
  a.guardian_temperature = 1;
  a.subagent_model = "prov/sub";
  a.subagent_models = {{"task", "prov/task"}};
  a.subagent_effort = "high";
  a.subagent_efforts = {{"task", "low"}};
  a.max_subagent_depth = 1;
  a.output_style = "terse";
  a.auto_plan = "on";
  a.reasoning_language = "en";
  a.auto_plan_classifier = "prov/cls";
  a.soft_compact_ratio = 0.4;
  a.tool_result_snip_ratio = 0.55;
  a.compact_ratio = 0.7;
  a.compact_force_ratio = 0.85;
  a.keep = std::vector<std::string>{"errors", "user_marked"};
  a.recent_keep = 4;
  // Set to false, which is not the same as absent: Default() leaves this optional without a value,
  // and an empty optional does not equal false.
  a.cold_resume_prune = false;
  a.plan_mode_allowed_tools = {"mytool"};
  a.plan_mode_read_only_commands = {"make -n"};
  a.memory_compiler = {false, "compact"};
  EXPECT_EQ(got.agent, a);
  EXPECT_EQ(got.knowledge, (KnowledgeConfig{"fixed", "prov/know"}));

  ASSERT_EQ(got.providers.size(), 1u);
  EXPECT_EQ(got.providers[0], WantProvider());

  ToolsConfig t;
  t.enabled = {"read_file", "bash"};
  t.bash_timeout_seconds = 0;
  t.mcp_call_timeout_seconds = 60;
  t.background_jobs.stalled_warning_seconds = 30;
  t.search = {"rg", "/usr/bin/rg"};
  t.shell = {"bash", "/bin/bash"};
  EXPECT_EQ(got.tools, t);
  EXPECT_EQ(got.permissions, (PermissionsConfig{"auto", {"read_file"}, {"bash(git push*)"}, {"bash(rm -rf*)"}}));
  EXPECT_EQ(got.sandbox, (SandboxConfig{"${HOME}/w", {"/tmp/out"}, {"secrets"}, "enforce", false}));
  EXPECT_EQ(got.network, (NetworkConfig{"custom", "socks5://127.0.0.1:1080", "localhost",
                                        {"socks5", "127.0.0.1", 1080, "u", "${PROXY_PASS}"}}));
  EXPECT_EQ(got.environment, (EnvironmentConfig{false, {{"go", "/usr/local/go/bin/go"}}}));
  ASSERT_EQ(got.plugins.size(), 1u);
  EXPECT_EQ(got.plugins[0], WantPlugin());
  EXPECT_EQ(got.skills, (SkillsConfig{{"~/skills"}, {"~/old"}, {"lint"}, 2}));
  EXPECT_EQ(got.statusline.command, "echo hi");
  LSPConfig l;
  l.servers["go"] = {"gopls", std::vector<std::string>{"serve"}, {{"GOFLAGS", "-mod=mod"}}, "go", {".go"},
                     "go install golang.org/x/tools/gopls@latest"};
  EXPECT_EQ(got.lsp, l);
  EXPECT_EQ(got.bot, WantBot());
}

TEST(DecodeTOML, LayersOverTheRecord) {
  Config cfg = Default();
  // The text names only task, so afterwards task is "x/y" and review is still "c/d".
  cfg.agent.subagent_models = {{"task", "a/b"}, {"review", "c/d"}};
  // Filled in beyond the command so that the check below can tell replacement from merging: a
  // merge would keep "serve" and ".go".
  cfg.lsp.servers["go"] = {"gopls", std::vector<std::string>{"serve"}, {}, "go", {".go"}, ""};
  const std::string text = R"(
default_model = "other"
[agent]
subagent_models = { task = "x/y" }
keep = []
[lsp.servers.go]
command = "gopls2"
[desktop]
status_bar_items = ["cost"]
[[providers]]
name = "only"
)";
  ASSERT_FALSE(DecodeTOML(text, cfg));
  EXPECT_EQ(cfg.default_model, "other");
  EXPECT_EQ(cfg.desktop.theme, "light");  // not named: kept
  EXPECT_EQ(cfg.agent.subagent_models, (StringMap{{"task", "x/y"}, {"review", "c/d"}}));
  // An empty array must yield an optional that holds an empty list, unlike the unset one in
  // Default(). The assertion also guards the dereference on the next line.
  ASSERT_TRUE(cfg.agent.keep.has_value());  // present but empty
  EXPECT_TRUE(cfg.agent.keep->empty());
  // A map value the file names is replaced whole.
  EXPECT_EQ(cfg.lsp.servers["go"], (LSPServerConfig{"gopls2", {}, {}, "", {}, ""}));
  ASSERT_EQ(cfg.providers.size(), 1u);  // arrays of tables replace the list
  // The decoded entry starts from an empty ProviderEntry, so nothing of the built-in entry that
  // stood first, such as its base_url, shows through.
  ProviderEntry only;
  only.name = "only";
  EXPECT_EQ(cfg.providers[0], only);
}

// The optional third argument collects the dotted paths the text defines. These include a key that
// matches no field, an array with nothing in it, and parent tables that appear only inside a
// longer header: [agent.memory_compiler] reports "agent" as well.
TEST(DecodeTOML, ReportsDefinedKeys) {
  Config cfg;
  std::set<std::string> keys;
  ASSERT_FALSE(DecodeTOML("unknown = 1\n[desktop]\nprovider_access = []\n[agent.memory_compiler]\nenabled = true\n",
                          cfg, &keys));
  EXPECT_EQ(keys, (std::set<std::string>{"unknown", "desktop", "desktop.provider_access", "agent",
                                         "agent.memory_compiler", "agent.memory_compiler.enabled"}));
  EXPECT_EQ(cfg.agent.memory_compiler.enabled, true);
}

// Naming a table does not reset it: the nested control, pairing and allowlist records keep their
// built-in values too.
TEST(DecodeTOML, EmptyBotTableKeepsBotDefaults) {
  Config cfg = Default();
  ASSERT_FALSE(DecodeTOML("[bot]\n", cfg));
  EXPECT_EQ(cfg.bot.control.addr, "127.0.0.1:37913");
  EXPECT_TRUE(cfg.bot.pairing.enabled);
  EXPECT_TRUE(cfg.bot.allowlist.enabled);
  EXPECT_EQ(cfg.bot.debounce_ms, 1500);
  EXPECT_EQ(cfg.bot.queue_mode, "steer");
  EXPECT_EQ(cfg.bot.queue_cap, 20);
  EXPECT_EQ(cfg.bot.queue_drop, "summarize");
}

// An integer is accepted where a float is wanted as long as the float can hold it exactly.
// 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so it is refused
// with its line and key.
TEST(DecodeTOML, NumbersBetweenIntegerAndFloat) {
  Config cfg;
  ASSERT_FALSE(DecodeTOML("[agent]\ntemperature = 1\n[[providers]]\nprice = { input = 3 }\n", cfg));
  EXPECT_EQ(cfg.agent.temperature, 1.0);
  EXPECT_EQ(cfg.providers[0].price, (Pricing{0, 3, 0, ""}));
  EXPECT_EQ(DecodeTOML("[agent]\ntemperature = 9007199254740993\n", cfg).Text(),
            "toml: line 2 (last key \"agent.temperature\"): integer 9007199254740993 cannot be held by a float "
            "without loss");
}

TEST(DecodeTOML, WrongTypes) {
  struct Case {
    std::string text;
    // A part of the message, searched for anywhere in it, so a case can state just the types or
    // just the key. Keys inside an array of tables carry no index: the path is "providers.price",
    // whichever entry is wrong.
    std::string want;
  } cases[] = {
      {"config_version = \"4\"", "line 1 (last key \"config_version\"): incompatible types: TOML value has type string; "
                                 "destination has type integer"},
      {"[ui]\ntheme = 1", "line 2 (last key \"ui.theme\"): incompatible types: TOML value has type integer; "
                          "destination has type string"},
      {"ui = 3", "last key \"ui\"): incompatible types: TOML value has type integer; destination has type table"},
      {"[desktop]\ncheck_updates = \"yes\"", "(last key \"desktop.check_updates\"): incompatible types: TOML value "
                                             "has type string; destination has type boolean"},
      {"[desktop]\nstatus_bar_items = \"model\"",
       "TOML value has type string; destination has type array of strings"},
      {"[desktop]\nstatus_bar_items = [\"model\", 2]", "TOML value has type integer; destination has type string"},
      {"[desktop]\ncode_size = 13.5", "TOML value has type float; destination has type integer"},
      {"[agent]\ncompact_ratio = true", "TOML value has type boolean; destination has type float"},
      {"[agent]\nsubagent_models = { task = 1 }",
       "(last key \"agent.subagent_models.task\"): incompatible types: TOML value has type integer; destination has "
       "type string"},
      {"[agent]\nsubagent_models = [\"a\"]", "TOML value has type array; destination has type table of strings"},
      {"[agent]\nkeep = {}", "TOML value has type table; destination has type array of strings"},
      {"providers = { name = \"x\" }", "TOML value has type table; destination has type array of tables"},
      {"providers = [1]", "(last key \"providers\"): incompatible types: TOML value has type integer; destination "
                          "has type table"},
      {"[[providers]]\nprice = 1", "(last key \"providers.price\"): incompatible types: TOML value has type "
                                   "integer; destination has type table"},
      {"[[providers]]\nprices = { m = 1 }", "(last key \"providers.prices.m\")"},
      {"[[providers]]\nextra_body = [1]", "TOML value has type array; destination has type table"},
      {"[[plugins]]\ntool_timeout_seconds = { t = \"5\" }",
       "TOML value has type string; destination has type integer"},
      {"[tools]\nbash_timeout_seconds = 1979-05-27", "TOML value has type date; destination has type integer"},
      {"[bot]\nroutes = { a = 1 }", "destination has type array of tables"},
      {"[lsp]\nservers = { go = \"gopls\" }",
       "(last key \"lsp.servers.go\"): incompatible types: TOML value has type string; destination has type table"},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    const Error err = DecodeTOML(c.text, cfg);
    ASSERT_TRUE(err) << c.text;
    EXPECT_TRUE(err.Text().starts_with("toml: line ")) << err.Text();
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.text << "\n got: " << err.Text();
    // A decode takes effect whole or not at all. In status_bar_items = ["model", 2] the first
    // element is good, yet the list must stay as in Default().
    EXPECT_EQ(cfg, Default()) << "a failed decode changed the record: " << c.text;
  }
}

// The parser's own English stays in the error for the log and an English reader; a
// reader of Chinese is told where it stopped, in words of the program's own.
TEST(DecodeTOML, SyntaxErrorsNameTheLineAndColumnAndChangeNothing) {
  constexpr std::string_view kText = "default_model = \"x\"\n[ui\ntheme = \"dark\"\n";
  Config cfg = Default();
  const Error err = DecodeTOML(kText, cfg);
  ASSERT_TRUE(err);
  // default_model must not have become "x", although its line came before the error.
  EXPECT_EQ(cfg, Default());
  const std::string en = err.Text();
  ASSERT_TRUE(en.starts_with("toml: line 2, column 4: ")) << en;
  // More text must follow the position, which shows that a description is there without fixing its
  // wording here.
  EXPECT_GT(en.size(), std::string_view("toml: line 2, column 4: ").size()) << "the parser's description";
  struct Case { const i18n::Messages& lang; std::string said; } cases[] = {
      {i18n::SimplifiedChinese(), "TOML 第 2 行第 4 列：内容不是有效的 TOML"},
      {i18n::TraditionalChinese(), "TOML 第 2 行第 4 欄：內容不是有效的 TOML"},
      {i18n::English(), en},
  };
  for (const Case& c : cases) {
    // Has to be in place before the decode and the call to SaidCause, since the results of both
    // are checked under this language.
    i18n::testing::ScopedInterface in(c.lang);
    Config again = Default();
    const Error refused = DecodeTOML(kText, again);
    EXPECT_EQ(refused.Text(), en) << "the error itself stays in English";
    EXPECT_EQ(i18n::SaidCause(refused), c.said);
  }
  EXPECT_TRUE(DecodeTOML("a = 1\na = 2\n", cfg));  // a key defined twice
}

}  // namespace
}  // namespace kestrune::config
