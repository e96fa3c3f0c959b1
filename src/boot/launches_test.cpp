#include "boot/launches.h"

#include <gtest/gtest.h>

#include <sstream>

#include "boot/builtins.h"
#include "boot/provider_client.h"
#include "boot/test_util.h"
#include "config/api_key.h"
#include "config/credentials.h"
#include "config/decode.h"
#include "event/event.h"
#include "i18n/said_forms.h"
#include "i18n/testing.h"
#include "plugin/names.h"
#include "provider/errors.h"
#include "provider/openai/client.h"
#include "tool/builtin/register.h"
#include "tool/builtin_table.h"

namespace kestrune::boot {
namespace {

using namespace testing;

plugin::Failure F(std::string name) {
  return plugin::Failure{std::move(name), "stdio", "boom", {}};
}

TEST(MCPStartupNotice, CountsAndNames) {
  EXPECT_EQ(MCPStartupNotice({}), std::nullopt);
  EXPECT_EQ(MCPStartupNotice({F("a"), F("b")}),
            "2 MCP server(s) failed to start: a, b — run /mcp for details");
  EXPECT_EQ(MCPStartupNotice({F("a"), F("b"), F("c"), F("d"), F("e")}),
            "5 MCP server(s) failed to start: a, b, c (+2 more) — run /mcp for details");
}

TEST(MCPStartupNotice, SpeaksTheInterfacesLanguageWithTheServersNamesAsWritten) {
  struct Case {
    const i18n::Messages* interface;
    std::string two, five;
  };
  const Case cases[] = {
      {&i18n::English(), "2 MCP server(s) failed to start: a, b — run /mcp for details",
       "5 MCP server(s) failed to start: a, b, c (+2 more) — run /mcp for details"},
      {&i18n::SimplifiedChinese(), "2 个 MCP 服务器启动失败：a, b。运行 /mcp 查看详情",
       "5 个 MCP 服务器启动失败：a, b, c（另有 2 个）。运行 /mcp 查看详情"},
      {&i18n::TraditionalChinese(), "2 個 MCP 伺服器啟動失敗：a, b。執行 /mcp 查看詳情",
       "5 個 MCP 伺服器啟動失敗：a, b, c（另有 2 個）。執行 /mcp 查看詳情"},
  };
  for (const Case& c : cases) {
    i18n::testing::ScopedInterface shown(*c.interface);
    EXPECT_EQ(MCPStartupNotice({F("a"), F("b")}), c.two);
    EXPECT_EQ(MCPStartupNotice({F("a"), F("b"), F("c"), F("d"), F("e")}), c.five);
    // Made in this language, the notice keeps the others, its count of the rest too.
    for (const auto& [failures, want] :
         {std::pair{std::vector{F("a"), F("b")}, &Case::two},
          std::pair{std::vector{F("a"), F("b"), F("c"), F("d"), F("e")}, &Case::five}}) {
      const Error said = MCPStartupFailures(failures);
      auto forms = i18n::KeptForms(said, said.Text());
      ASSERT_TRUE(forms) << said.Text();
      EXPECT_EQ(forms->en, cases[0].*want);
      EXPECT_EQ(forms->zh, cases[1].*want);
      EXPECT_EQ(forms->tw, cases[2].*want);
    }
  }
}

TEST(PluginLaunches, PlanModeTrustNeverChangesAnInputSet) {
  plugin::ServerLaunch docs;
  docs.name = "docs";
  docs.read_only_model_tool_names = {"mcp__docs__list"};
  plugin::ServerLaunch spaced;
  spaced.name = "my docs";
  const std::vector<plugin::ServerLaunch> in = {docs, spaced};
  const std::string spaced_prefix = plugin::ToolPrefix("my docs");
  auto out = applyPlanModeAllowedMCPToolTrust(in, {" mcp__docs__search ", "mcp__docs__", "mcp__other__x",
                                                   "mcp__my docs__find", spaced_prefix + "find"});
  EXPECT_EQ(in[0].read_only_model_tool_names, std::set<std::string>{"mcp__docs__list"});
  EXPECT_TRUE(in[1].read_only_model_tool_names.empty());
  EXPECT_EQ(out[0].read_only_model_tool_names,
            (std::set<std::string>{"mcp__docs__list", "mcp__docs__search"}));
  EXPECT_EQ(out[1].read_only_model_tool_names, std::set<std::string>{spaced_prefix + "find"});
  EXPECT_NE(spaced_prefix, "mcp__my docs__");  // the normalised form carries its hash
}

TEST(PluginLaunches, EntryTimeoutsAndTrust) {
  config::PluginEntry e;
  e.name = "fetcher";
  e.command = "fetch-server";
  e.call_timeout_seconds = 0;
  e.tool_timeout_seconds = {{" fetch ", 30}, {"slow", 0}, {"  ", 9}};
  e.trusted_read_only_tools = {" get ", ""};
  auto launch = pluginLaunchFromEntryWithOptions("", std::chrono::seconds(300), e);
  EXPECT_EQ(launch.default_call_timeout, std::chrono::seconds(300));
  EXPECT_EQ(launch.call_timeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(launch.tool_timeouts,
            (std::map<std::string, plugin::Duration>{{"fetch", std::chrono::seconds(30)}}));
  EXPECT_EQ(launch.read_only_tool_names, std::set<std::string>{"get"});

  config::PluginEntry eager = e, later = e;
  eager.name = "eager";
  eager.tier = " EAGER ";
  later.name = "later";
  auto [first, second] = partitionByTier({later, eager});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, "eager");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].name, "later");
}

TEST(LSPServers, Overlays) {
  config::Config file;
  ASSERT_FALSE(config::DecodeTOML(
      "[lsp.servers.typescript]\nargs = []\n[lsp.servers.foo]\ncommand = \"foo-ls\"\n", file));
  auto launches = LSPServers(file.lsp);
  const auto defaults = lsp::DefaultServers();
  EXPECT_TRUE(launches["typescript"].args.empty());
  EXPECT_EQ(launches["typescript"].command, defaults.at("typescript").command);
  EXPECT_EQ(launches["foo"].command, "foo-ls");
  EXPECT_EQ(launches["foo"].language_id, "foo");
  EXPECT_EQ(launches["python"], defaults.at("python"));
  config::LSPConfig untouched;
  untouched.servers["typescript"].command = "";
  EXPECT_EQ(LSPServers(untouched)["typescript"].args, defaults.at("typescript").args);
}

TEST(ShellPrefer, AutoWords) {
  for (auto [v, want] : {std::pair{" AUTO ", true}, {"", true}, {"bash", false}})
    EXPECT_EQ(autoShellPrefer(v), want) << v;
}

class BuiltinsTest : public ::testing::Test {
 protected:
  BuiltinsTest() { tool::builtin::RegisterBuiltins(); }
};

TEST_F(BuiltinsTest, RootlessSessionsConfineWhatIsEnabled) {
  const std::vector<std::string> confinable = {"write_file",    "edit_file",    "multi_edit",    "move_file",
                                               "notebook_edit", "delete_range", "delete_symbol", "bash",
                                               "grep",          "web_fetch",    "read_file",     "ls",
                                               "glob",          "code_index"};
  builtinOptions opts;
  std::ostringstream warnings;
  opts.Warnings = &warnings;
  {
    tool::Registry reg;
    addBuiltins(reg, {}, {"/tmp/w"}, std::chrono::seconds(5), nullptr, opts);
    EXPECT_EQ(reg.Names().size(), tool::Builtins().size());
    for (const auto& name : confinable) {
      ASSERT_TRUE(reg.Get(name)) << name;
      EXPECT_NE(reg.Get(name), tool::LookupBuiltin(name)) << name << " is not confined";
    }
  }
  {
    tool::Registry reg;
    addBuiltins(reg, {"read_file", "no_such_tool"}, {"/tmp/w"}, std::chrono::seconds(5), nullptr, opts);
    EXPECT_EQ(reg.Names(), std::vector<std::string>{"read_file"});
    EXPECT_NE(reg.Get("read_file"), tool::LookupBuiltin("read_file"));
    EXPECT_EQ(warnings.str(), "warning: unknown built-in tool \"no_such_tool\"\n");
  }
  EXPECT_TRUE(builtinToolEnabled({}, "bash"));
  EXPECT_TRUE(builtinToolEnabled({" bash "}, "bash"));
  EXPECT_FALSE(builtinToolEnabled({"Bash"}, "bash"));
}

class ProviderOptionsTest : public BootTest {};

// A request of one user message.
provider::Request UserSaysHi() {
  provider::Request req;
  provider::Message m;
  m.role = "user";
  m.content = "hi";
  req.messages.push_back(m);
  return req;
}

TEST_F(ProviderOptionsTest, OptionsCarryEveryKey) {
  config::ProviderEntry e;
  e.name = "p";
  e.kind = "openai";
  e.base_url = "http://127.0.0.1:1/v1";
  e.model = "m";
  e.api_key_env = " LOOP_KEY ";
  e.headers = {{"X-A", "1"}};
  e.extra_body = Json{{"k", 1}};
  e.auth_header = true;
  e.vision_detail = "low";
  netclient::ProxySettings proxy;
  proxy.mode = "off";
  auto c = providerConfig(e, proxy);
  std::set<std::string> keys;
  for (const auto& [k, v] : c.extra) keys.insert(k);
  EXPECT_EQ(keys,
            (std::set<std::string>{"api_key_env", "api_key_source", "key_required", "thinking", "effort",
                                   "reasoning_protocol", "reasoning_only_stop_allowed", "chat_url", "headers",
                                   "extra_body", "auth_header", "proxy_spec", "vision", "vision_detail"}));
  EXPECT_EQ(*provider::ExtraValue<std::string>(c, "api_key_env"), " LOOP_KEY ");
  // A loopback service may go without its key.
  EXPECT_FALSE(*provider::ExtraValue<bool>(c, "key_required"));
  EXPECT_EQ(provider::ExtraValue<netclient::ProxySettings>(c, "proxy_spec")->mode, "off");
  EXPECT_FALSE(c.api_key_provider);
}

// The managed account's session token is asked for on every request.
TEST_F(ProviderOptionsTest, ManagedAccountKeyIsReadPerRequest) {
  provider::openai::RegisterKind();
  config::ProviderEntry e =
      testing::LoopEntry("managed", server_.url(), "  KESTRUNE_MANAGED_ACCOUNT_SESSION ");
  server_.Push(TextReply("one"));
  config::SetManagedAccountAccessToken("token-1");
  auto p = NewProviderWithProxy(e, {});
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  for (const char* token : {"token-1", "token-2"}) {
    config::SetManagedAccountAccessToken(token);
    auto stream = (*p)->Stream(Context::Background(), UserSaysHi());
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    while ((*stream)->Recv(Context::Background())) {
    }
  }
  config::ClearManagedAccountAccessToken();
  auto got = server_.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer token-2");
}

// A key the service refuses names where the program found it: in English as the log
// and the model read it, in the interface's language where a person's view says it
// again, the source in that language too.
TEST_F(ProviderOptionsTest, ARefusedKeySaysWhereItWasFoundInTheReadersLanguage) {
  provider::openai::RegisterKind();
  ASSERT_TRUE(config::SetCredential("FILE_KEY", "sk-file"));
  Reply refused;
  refused.status = 401;
  refused.content_type = "application/json";
  refused.body = R"({"error":{"message":"Incorrect API key provided.","code":"invalid_api_key"}})";
  server_.Push(refused);
  const std::string tail_en = " is invalid or expired — update it (in .env or your environment) and retry, or run `kestrune setup`";
  const std::string tail_zh = "无效或已过期 — 请更新它（在 .env 或环境变量中）后重试，或运行 `kestrune setup`";
  const std::string tail_tw = "無效或已過期 — 請更新它（在 .env 或環境變數中）後重試，或執行 `kestrune setup`";
  struct Case {
    const char* env;
    std::string en, zh, tw;  // the key and where it was found
  } cases[] = {
      {"FILE_KEY", "FILE_KEY from Kestrune credentials (.env)", "FILE_KEY（来自 Kestrune 凭据（.env））",
       "FILE_KEY（來自 Kestrune 憑證（.env））"},
      {"LOOP_KEY", "LOOP_KEY from environment variable", "LOOP_KEY（来自 环境变量）", "LOOP_KEY（來自 環境變數）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    config::ProviderEntry e = testing::LoopEntry("loop", server_.url(), c.env);
    e.ResolveAPIKeyForRoot(work_.path());
    auto p = NewProviderWithProxy(e, {});
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    auto stream = (*p)->Stream(Context::Background(), UserSaysHi());
    ASSERT_FALSE(stream.has_value());
    const Error& err = stream.error();
    ASSERT_NE(err.As<provider::AuthError>(), nullptr) << err.Text();
    const std::string head_en = "authentication failed for provider \"loop\" (HTTP 401): ";
    EXPECT_EQ(err.Text(), head_en + c.en + tail_en);
    const std::pair<const i18n::Messages*, std::string> said[] = {
        {&i18n::English(), head_en + c.en + tail_en},
        {&i18n::SimplifiedChinese(), "服务商 \"loop\" 的身份验证失败（HTTP 401）：" + c.zh + tail_zh},
        {&i18n::TraditionalChinese(), "服務商 \"loop\" 的身分驗證失敗（HTTP 401）：" + c.tw + tail_tw},
    };
    for (const auto& [language, words] : said) {
      i18n::testing::ScopedInterface in(*language);
      EXPECT_EQ(i18n::SayAgain(err), words);
      EXPECT_EQ(err.Text(), head_en + c.en + tail_en) << "the log's words stay English";
    }
  }
}

}  // namespace
}  // namespace kestrune::boot
