// Token modes and what an economy session starts with, through Build where the
// session's own sources decide.
#include "boot/economy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/env.h"
#include "base/strings.h"
#include "boot/build.h"
#include "boot/mcp_startup.h"
#include "boot/test_util.h"
#include "config/accessors.h"
#include "config/load.h"
#include "control/controller.h"
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "event/event.h"

namespace kestrune::boot {
namespace {

using namespace testing;

// Covers trimming and case, and that only whole words count: "econ" and "eco-mode" both give
// "full".
TEST(TokenMode, Words) {
  struct Case {
    std::string_view word, want;
  } cases[] = {{" Eco ", "economy"},  {"LOW", "economy"},     {"lite", "economy"},    {"save", "economy"},
               {"saving", "economy"}, {"economy", "economy"}, {"Minimal", "economy"}, {"econ", "full"},
               {"", "full"},          {"full", "full"},       {"eco-mode", "full"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeTokenMode(c.word), c.want) << c.word;
}

TEST(TokenMode, EconomyBuiltins) {
  // Repeats the list from the implementation in the same order, because the comparison is by
  // position. A name added there has to be added here too.
  const std::vector<std::string> all = {
      "bash", "bash_output", "code_index", "complete_step", "edit_file",  "glob", "grep",      "kill_shell",
      "ls",   "move_file",   "multi_edit", "read_file",     "todo_write", "wait", "write_file"};
  // The padded second "read_file" is trimmed and then dropped as a duplicate. A list of foreign
  // names gives nothing, not the full set, and the last row keeps "grep" before "bash" as
  // configured.
  struct Case {
    std::vector<std::string> enabled, want;
  } cases[] = {{{}, all},
               {{"read_file", "web_fetch", " read_file "}, {"read_file"}},
               {{"web_fetch"}, {}},
               {{"grep", "notebook_edit", "bash"}, {"grep", "bash"}}};
  for (const auto& c : cases)
    EXPECT_EQ(tokenEconomyBuiltins(c.enabled), c.want) << ::testing::PrintToString(c.enabled);
}

// What decides a session's time-outs, from the loaded configuration.
TEST(Timeouts, FromTheConfiguration) {
  fileutil::testing::TempDir home, work;
  // Points every home variable at the temporary directory, so the loader reads the file written
  // below and not the settings of whoever runs the test.
  ScopedEnv env({{"HOME", home.path()},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"KESTRUNE_HOME", home.Join("config")},
                 {"KESTRUNE_STATE_HOME", home.Join("state")},
                 {"KESTRUNE_CACHE_HOME", home.Join("cache")}});
  // Zero means different things for the two settings: it is kept for bash but replaced by 300 for
  // MCP calls. Negative values give the default in both, 120 and 300.
  struct Case {
    std::string tools;
    int64_t bash, mcp;
  } cases[] = {{"", 120, 300},
               {"bash_timeout_seconds = 0\nmcp_call_timeout_seconds = 0\n", 0, 300},
               {"bash_timeout_seconds = -1\nmcp_call_timeout_seconds = -4\n", 120, 300},
               {"bash_timeout_seconds = 7\nmcp_call_timeout_seconds = 9\n", 7, 9}};
  for (const auto& c : cases) {
    // Overwrites the same file for each row, and the configuration is loaded anew after it.
    WriteFile(home.Join("config/config.toml"), "[tools]\n" + c.tools);
    auto cfg = config::LoadForRoot(work.path());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ(config::BashTimeoutSeconds(*cfg), c.bash) << c.tools;
    EXPECT_EQ(config::MCPCallTimeoutSeconds(*cfg), c.mcp) << c.tools;
  }
  // One launch with its own time-out, one with a negative value and one left as constructed; only
  // the first keeps what it has.
  std::vector<plugin::ServerLaunch> extras(3);
  extras[0].default_call_timeout = std::chrono::milliseconds(250);
  extras[1].default_call_timeout = std::chrono::nanoseconds(-1);
  auto got = applyDefaultMCPCallTimeout(extras, std::chrono::seconds(300));
  EXPECT_EQ(got[0].default_call_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(got[1].default_call_timeout, std::chrono::seconds(300));
  EXPECT_EQ(got[2].default_call_timeout, std::chrono::seconds(300));
  // The function works on a copy: the caller's negative value is still there afterwards.
  EXPECT_EQ(extras[1].default_call_timeout, std::chrono::nanoseconds(-1));
}

// Builds whole sessions and looks at them through the registry of their server manager, which is
// where connected tools appear.
class EconomyTest : public BootTest {
 protected:
  // Returns null after recording the failure, so each test checks the pointer before using it. A
  // stream passed as err receives the session's warnings.
  std::shared_ptr<control::Controller> MustBuild(const std::string& mode, std::ostream* err = nullptr) {
    Options opts = BaseOptions();
    opts.TokenMode = mode;
    opts.Stderr = err;
    auto built = Build(Context::Background(), std::move(opts));
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    return built.has_value() ? *built : nullptr;
  }
  // Reads the registry at the time of the call, so calling it again after a connect shows the
  // added tools.
  static std::vector<std::string> Names(control::Controller& ctl) {
    return ctl.Management().Servers().Manager()->registry()->Names();
  }
  // Runs the connector directly, without a model turn. If the session has no such tool, the result
  // carries an error and the caller's comparison fails with a readable message.
  static tool::ExecuteResult Connect(control::Controller& ctl, std::string_view args) {
    auto t = ctl.Management().Servers().Manager()->registry()->Get("connect_tool_source");
    if (!t) return {"", Error::New("no connect_tool_source")};
    return t->Execute(Context::Background(), args);
  }
};

// Only a list nobody configured means every built-in; one that names no economy
// built-in gives none, and web_fetch still comes on request.
TEST_F(EconomyTest, ConfiguredListNamingNoEconomyBuiltin) {
  WriteUserConfig("[tools]\nenabled = [\"web_fetch\"]\n");
  auto eco = MustBuild("economy");
  ASSERT_TRUE(eco);
  // The exact list in order: the session's own tools and the connector are there, but not one
  // built-in, because "web_fetch" is no economy name.
  EXPECT_EQ(Names(*eco),
            (std::vector<std::string>{"history", "list_sessions", "read_session", "memory", "remember",
                                      "forget", "ask", "slash_command", "connect_tool_source"}));
  EXPECT_EQ(Connect(*eco, R"({"source":"web_fetch"})").text, "enabled web_fetch.");
  EXPECT_NE(eco->Management().Servers().Manager()->registry()->Get("web_fetch"), nullptr);
  // Closes the session before the next one is built on the same directories.
  eco->Close();

  // The same configuration in full mode: the configured list is taken as it stands, so web_fetch
  // is there from the start and read_file is not.
  auto full = MustBuild("full");
  ASSERT_TRUE(full);
  EXPECT_EQ(Names(*full).front(), "web_fetch");
  EXPECT_EQ(full->Management().Servers().Manager()->registry()->Get("read_file"), nullptr);
  full->Close();

  // Now the list leaves out web_fetch, so the connector must refuse it: asking for a source does
  // not override the configuration.
  WriteUserConfig("[tools]\nenabled = [\"read_file\"]\n");
  eco = MustBuild("eco");
  ASSERT_TRUE(eco);
  EXPECT_EQ(Names(*eco).front(), "read_file");
  // "fetch" is accepted as another word for the same source, and the answer names the setting that
  // blocks it.
  EXPECT_EQ(Connect(*eco, R"({"source":"fetch"})").text, "web_fetch is disabled by [tools].enabled.");
  EXPECT_EQ(eco->Management().Servers().Manager()->registry()->Get("web_fetch"), nullptr);
  eco->Close();
}

// Lists the tool names of one request in the order sent. A request without a "tools" field gives
// an empty list instead of an error.
std::vector<std::string> RequestTools(const std::string& body) {
  std::vector<std::string> out;
  Json request = Json::parse(body);
  for (const auto& t : request.value("tools", Json::array())) out.push_back(t["function"]["name"]);
  return out;
}

// The model asks for a source in one turn and finds its tools in its next request.
TEST_F(EconomyTest, ConnectedToolsReachTheNextRequest) {
  WriteUserConfig();
  // Two replies for the two requests of one turn: the first calls the connector, the second ends
  // the turn with text.
  server_.Push(ToolCallReply("call-1", "connect_tool_source", Json{{"source", "web"}}));
  server_.Push(TextReply("fetched nothing yet"));
  auto ctl = MustBuild("economy");
  ASSERT_TRUE(ctl);
  ctl->Submit("look something up on the web");
  // The turn runs on after Submit returns, so the requests are read only once it has reported its
  // end.
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  ctl->Close();
  auto got = server_.received();
  ASSERT_EQ(got.size(), 2u);
  auto before = RequestTools(got[0].body), after = RequestTools(got[1].body);
  // Counting, not just finding, shows that the tool is absent before the call and present exactly
  // once after it.
  EXPECT_EQ(std::count(before.begin(), before.end(), "web_fetch"), 0) << got[0].body;
  EXPECT_EQ(std::count(before.begin(), before.end(), "connect_tool_source"), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), "web_fetch"), 1) << got[1].body;
  // The connector's own answer also travels back to the model in the second request.
  EXPECT_NE(got[1].body.find("enabled web_fetch."), std::string::npos);
}

// Language servers on in an economy session: the manager is made, its tools come on
// request, once, and closing the session closes the manager.
TEST_F(EconomyTest, LanguageServersOnRequest) {
  WriteUserConfig("[lsp]\nenabled = false\n");
  auto off = MustBuild("economy");
  ASSERT_TRUE(off);
  // A source switched off in the configuration comes back as an error, not as answer text like the
  // web_fetch refusal.
  EXPECT_EQ(Connect(*off, R"({"source":"lsp"})").err.Text(), "LSP is disabled in config");
  off->Close();

  WriteUserConfig("[lsp]\nenabled = true\n");
  // Gives the diagnostics call at the end a real file to ask about.
  WriteFile(work_.Join("main.go"), "package main\n");
  auto ctl = MustBuild("economy");
  ASSERT_TRUE(ctl);
  // Having language servers enabled is not enough: no tool of theirs may be present before the
  // model asks.
  for (const auto& n : Names(*ctl)) EXPECT_FALSE(n.starts_with("lsp_")) << n;
  EXPECT_EQ(Connect(*ctl, R"({"source":"language_server"})").text,
            "enabled lsp_definition, lsp_diagnostics, lsp_hover, lsp_references.");
  // Both words lead to the same group, so the second request finds it already added.
  EXPECT_EQ(Connect(*ctl, R"({"source":"lsp"})").text, "LSP tools are already enabled.");
  // Holding the tool keeps it usable after the session has closed, which the last check needs.
  auto diagnostics = ctl->Management().Servers().Manager()->registry()->Get("lsp_diagnostics");
  ASSERT_TRUE(diagnostics);
  ctl->Close();
  // A call after closing must report the closed manager instead of starting a language server
  // again.
  auto after = diagnostics->Execute(Context::Background(), R"({"file":"main.go"})");
  EXPECT_TRUE(strings::Contains(after.err.Text(), "language server manager closed")) << after.err.Text();
}

// A sandbox asked for and not to be had is said once at the start; bash refuses later.
TEST_F(EconomyTest, SandboxWarning) {
  const std::string warning =
      "warning: bash sandbox requested but unavailable on this platform; bash execution will be refused\n";
  WriteUserConfig("[sandbox]\nbash = \"enforce\"\n");
  {
    std::ostringstream err;
    // Leaves a PATH in which bwrap is not to be found, so the sandbox cannot be had. It holds only
    // inside this block.
    ScopedEnv no_bwrap("PATH", home_.Join("tmp"));
    auto ctl = MustBuild("full", &err);
    ASSERT_TRUE(ctl);
    ctl->Close();
    // A search, since the stream may hold other messages too.
    EXPECT_TRUE(strings::Contains(err.str(), warning)) << err.str();
  }
  // The first row is the configuration that warned above. With the usual PATH back it must stay
  // quiet, so this row needs a host where the sandbox is available.
  struct Case {
    std::string config;
  } quiet[] = {{"[sandbox]\nbash = \"enforce\"\n"}, {"[sandbox]\nbash = \"off\"\n"}};
  for (const auto& c : quiet) {
    WriteUserConfig(c.config);
    std::ostringstream err;
    auto ctl = MustBuild("full", &err);
    ASSERT_TRUE(ctl);
    ctl->Close();
    EXPECT_FALSE(strings::Contains(err.str(), "warning: bash")) << c.config << err.str();
  }
}

// The probes' section reaches the prompt with the configured tool paths; switched off,
// nothing runs and nothing is added.
TEST_F(EconomyTest, EnvironmentSection) {
  struct Case {
    std::string config;
    bool want;
  } cases[] = {{"[environment]\ntools = { mytool = \"/opt/mytool/bin/mytool\" }\n", true},
               {"[environment]\nenabled = false\n", false}};
  for (const auto& c : cases) {
    WriteUserConfig(c.config);
    std::string section;
    Options opts = BaseOptions();
    // Stands in for the prompt builder and copies out the section it is handed, so the test sees
    // it without reading a model request. The captured string has to outlive the call to Build.
    opts.seams.system_prompt = [&](const PromptInputs& in) -> Result<std::string> {
      section = in.environment;
      return std::string("prompt");
    };
    auto built = Build(Context::Background(), std::move(opts));
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    (*built)->Close();
    // Switched off, the section must be wholly empty: even a lone heading would change the prompt.
    if (!c.want) {
      EXPECT_EQ(section, "") << c.config;
      continue;
    }
    // The heading must open the section, and the configured tool appears with its path exactly as
    // written in the configuration.
    EXPECT_TRUE(section.starts_with("## Environment\n")) << section;
    EXPECT_TRUE(strings::Contains(section, "- mytool: /opt/mytool/bin/mytool\n")) << section;
  }
}

}  // namespace
}  // namespace kestrune::boot
