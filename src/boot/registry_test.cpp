// The session registry and MCP start-up through Build, against the scripted MCP server
// of the plugin tests run as real processes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/context_values.h"
#include "boot/build.h"
#include "boot/mcp_startup.h"
#include "boot/test_util.h"
#include "config/trust.h"
#include "control/controller.h"
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/service_records.h"
#include "control/session_approvals.h"
#include "event/event.h"
#include "hook/trust.h"
#include "i18n/said_forms.h"
#include "netclient/serve_test.h"
#include "permission/gate.h"
#include "plugin/names.h"
#include "plugin/startup_stats.h"
#include "tool/builtin/read_file.h"
#include "tool/tool.h"

namespace kestrune::boot {
namespace {

using namespace testing;

std::string FakeServer() {
  return std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py";
}

// A configured server; configured servers start in the background.
std::string FakeServerTable(const std::string& name, const std::string& env = "") {
  std::string out =
      "[[plugins]]\nname = \"" + name + "\"\ncommand = \"python3\"\nargs = [\"" + FakeServer() + "\"]\n";
  if (!env.empty()) out += "env = { " + env + " }\n";
  return out;
}

class RegistryTest : public BootTest {
 protected:
  RegistryTest() : previous_trust_(config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>())) {}
  ~RegistryTest() override { config::SetWorkspaceTrust(previous_trust_); }

  // A ready-made server, started with the session.
  plugin::ServerLaunch Fake(const std::string& name, std::map<std::string, std::string> env = {}) const {
    plugin::ServerLaunch launch;
    launch.name = name;
    launch.command = "python3";
    launch.args = {FakeServer()};
    launch.env = std::move(env);
    return launch;
  }

  std::shared_ptr<control::Controller> MustBuild(Options opts) {
    auto built = Build(Context::Background(), std::move(opts));
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    return built.has_value() ? *built : nullptr;
  }

  static std::shared_ptr<tool::Registry> Registry(control::Controller& ctl) {
    return ctl.Management().Servers().Manager()->registry();
  }
  static std::vector<std::string> Names(control::Controller& ctl) { return Registry(ctl)->Names(); }
  static bool Has(control::Controller& ctl, std::string_view name) {
    return Registry(ctl)->Get(name) != nullptr;
  }
  // Polls for what a background start brings, up to a minute on a loaded machine.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::shared_ptr<const config::WorkspaceTrust> previous_trust_;
};

// The order the model sees, per mode. The background server never answers here, so
// it shows its connect tool throughout.
TEST_F(RegistryTest, OrderPerTokenMode) {
  WriteUserConfig(FakeServerTable("files", "FAKE_INIT_DELAY = \"60\"") + "[lsp]\nenabled = true\n");
  const std::vector<std::string> builtins = {"bash",         "bash_output",   "code_index", "complete_step",
                                             "delete_range", "delete_symbol", "edit_file",  "glob",
                                             "grep",         "kill_shell",    "ls",         "move_file",
                                             "multi_edit",   "notebook_edit", "read_file",  "todo_write",
                                             "wait",         "web_fetch",     "write_file"};
  const std::vector<std::string> session = {"history",  "list_sessions", "read_session", "memory",
                                            "remember", "forget",        "ask"};
  std::vector<std::string> full = builtins;
  for (auto n : {"mcp__files__connect", "lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics",
                 "task", "parallel_tasks", "worker", "read_only_task"})
    full.push_back(n);
  full.insert(full.end(), session.begin(), session.end());
  for (auto n : {"install_source", "read_only_skill", "run_skill", "read_skill", "install_skill", "explore",
                 "research", "review", "security_review", "slash_command"})
    full.push_back(n);

  std::vector<std::string> economy = {
      "bash", "bash_output", "code_index", "complete_step", "edit_file",  "glob", "grep",      "kill_shell",
      "ls",   "move_file",   "multi_edit", "read_file",     "todo_write", "wait", "write_file"};
  economy.insert(economy.end(), session.begin(), session.end());
  for (auto n : {"slash_command", "connect_tool_source"}) economy.push_back(n);

  // Without a session directory there is nowhere to keep a persistent worker.
  std::vector<std::string> full_without_sessions = full;
  std::erase(full_without_sessions, "worker");

  struct Case {
    std::string mode;
    std::string session_dir;
    std::vector<std::string> want;
  } cases[] = {{"full", home_.Join("sessions"), full},
               {" ECO ", home_.Join("sessions"), economy},
               {"full", " ", full_without_sessions}};
  for (const auto& c : cases) {
    Options opts = BaseOptions();
    opts.TokenMode = c.mode;
    opts.SessionDir = c.session_dir;
    auto ctl = MustBuild(std::move(opts));
    ASSERT_TRUE(ctl);
    EXPECT_EQ(Names(*ctl), c.want) << c.mode << " in \"" << c.session_dir << "\"";
    ctl->Close();
  }
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// Economy mode starts nothing and keeps every server it could connect, the later of
// two launches of one name winning, each name listed once.
TEST_F(RegistryTest, EconomyStartsNoServerAndKeepsTheLaterSpec) {
  WriteUserConfig(FakeServerTable("cfg"));
  Options opts = BaseOptions();
  opts.TokenMode = "economy";
  plugin::ServerLaunch early = Fake("dup"), late = Fake("dup");
  early.command = "/nonexistent/mcp-server";
  opts.ExtraPlugins = {early, late};
  auto ctl = MustBuild(std::move(opts));
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
  for (const auto& n : Names(*ctl)) EXPECT_FALSE(n.starts_with("mcp__")) << n;

  auto connect = Registry(*ctl)->Get("connect_tool_source");
  ASSERT_TRUE(connect);
  auto listed = connect->Execute(Context::Background(), R"({"source":"servers"})");
  EXPECT_EQ(
      listed.text,
      "Configured MCP servers: cfg, dup. Call connect_tool_source again with source=\"mcp\" and name set "
      "to connect one server.");
  auto dup = connect->Execute(Context::Background(), R"({"source":"mcp","name":"dup"})");
  ASSERT_FALSE(dup.err) << dup.err.Text();
  EXPECT_TRUE(dup.text.starts_with("enabled MCP server \"dup\" tools: mcp__dup__close_stdout, ")) << dup.text;
  EXPECT_TRUE(Has(*ctl, "mcp__dup__echo"));
  // Names are matched exactly, after the surrounding blanks are dropped.
  auto again = connect->Execute(Context::Background(), R"({"source":"mcp","name":" dup "})");
  EXPECT_FALSE(again.err) << again.err.Text();
  auto unknown = connect->Execute(Context::Background(), R"({"source":"mcp","name":"DUP"})");
  EXPECT_EQ(unknown.err.Text(), "no configured MCP server named \"DUP\"");
  ctl->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// A server that another session of the workspace runs is taken from the shared host
// when the model connects it: no second process.
TEST_F(RegistryTest, EconomyConnectTakesARunningServer) {
  WriteUserConfig();
  auto host = plugin::Host::NewHost();
  ASSERT_TRUE(host->Add(Context::Background(), Fake("dup")).has_value());
  Options opts = BaseOptions();
  opts.TokenMode = "economy";
  opts.SharedHost = host;
  opts.ExtraPlugins = {Fake("dup")};
  auto ctl = MustBuild(std::move(opts));
  ASSERT_TRUE(ctl);
  auto dup = Registry(*ctl)
                 ->Get("connect_tool_source")
                 ->Execute(Context::Background(), R"({"source":"mcp","name":"dup"})");
  ASSERT_FALSE(dup.err) << dup.err.Text();
  EXPECT_TRUE(Has(*ctl, "mcp__dup__echo"));
  EXPECT_EQ(ChildProcesses().size(), 1u);
  ctl->Close();
  EXPECT_EQ(ChildProcesses().size(), 1u);
  host->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// While planning, only a server with a tool the user trusts as read-only connects.
TEST_F(RegistryTest, PlanModeConnectsOnlyTrustedServers) {
  WriteUserConfig("[agent]\nplan_mode_allowed_tools = [\"mcp__allowed__echo\"]\n");
  Options opts = BaseOptions();
  opts.TokenMode = "economy";
  plugin::ServerLaunch trusted = Fake("trusted");
  trusted.read_only_tool_names = {"echo"};
  opts.ExtraPlugins = {trusted, Fake("allowed"), Fake("plain")};
  auto ctl = MustBuild(std::move(opts));
  ASSERT_TRUE(ctl);
  agent::CallRecord record;
  record.plan_mode = true;
  const Context plan = agent::WithCallContext(Context::Background(), record);
  auto connect = Registry(*ctl)->Get("connect_tool_source");
  for (std::string name : {"trusted", "allowed"}) {
    auto r = connect->Execute(plan, R"({"source":"mcp","name":")" + name + R"("})");
    EXPECT_TRUE(r.text.starts_with("enabled MCP server \"" + name + "\"")) << r.text << r.err.Text();
  }
  auto plain = connect->Execute(plan, R"({"source":"mcp","name":"plain"})");
  EXPECT_TRUE(plain.text.starts_with("blocked: MCP source \"plain\" is not available in plan mode"))
      << plain.text;
  EXPECT_FALSE(Has(*ctl, "mcp__plain__echo"));
  EXPECT_EQ(ChildProcesses().size(), 2u);
  ctl->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// Ready-made servers start with the session, at most eight at a time.
TEST_F(RegistryTest, EagerServersStartEightAtATime) {
  WriteUserConfig();
  Options opts = BaseOptions();
  const std::string records = home_.Join("fake");
  std::filesystem::create_directories(records);
  for (int i = 0; i < 9; ++i)
    opts.ExtraPlugins.push_back(
        Fake("s" + std::to_string(i), {{"FAKE_DIR", records}, {"FAKE_INIT_DELAY", "0.3"}}));
  auto ctl = MustBuild(std::move(opts));
  ASSERT_TRUE(ctl);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(Has(*ctl, "mcp__s" + std::to_string(i) + "__echo")) << i;
  std::ifstream in(records + "/concurrent");
  int most = 0;
  for (int n; in >> n;) most = std::max(most, n);
  EXPECT_GE(most, 2);
  EXPECT_LE(most, 8);
  ctl->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// A background server without a cached schema is one connect tool that the real tools
// replace once it runs; the next session shows the cached tools at once.
TEST_F(RegistryTest, BackgroundServersFromTheSchemaCache) {
  WriteUserConfig(FakeServerTable("bg"));
  auto first = MustBuild(BaseOptions());
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return Has(*first, "mcp__bg__echo"); }));
  EXPECT_FALSE(Has(*first, "mcp__bg__connect"));
  first->Close();

  auto second = MustBuild(BaseOptions());
  ASSERT_TRUE(second);
  EXPECT_TRUE(Has(*second, "mcp__bg__echo"));
  EXPECT_FALSE(Has(*second, "mcp__bg__connect"));
  second->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

TEST_F(RegistryTest, SlowEagerServersAreDemoted) {
  config::PluginEntry slow, quick;
  slow.name = "slow";
  slow.tier = "eager";
  quick.name = "quick";
  quick.tier = "eager";
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(plugin::RecordStartup("slow", std::chrono::seconds(5)));
  ASSERT_FALSE(plugin::RecordStartup("quick", std::chrono::seconds(5)));
  ASSERT_FALSE(plugin::RecordStartup("quick", std::chrono::milliseconds(4999)));
  config::PluginEntry lazy;
  lazy.name = "lazy";
  ServerTiers tiers = splitServerTiers({slow, lazy, quick});
  ASSERT_EQ(tiers.eager.size(), 1u);
  EXPECT_EQ(tiers.eager[0].name, "quick");
  ASSERT_EQ(tiers.background.size(), 2u);
  EXPECT_EQ(tiers.background[0].name, "lazy");
  EXPECT_EQ(tiers.background[1].name, "slow");
  EXPECT_EQ(tiers.demoted,
            std::vector<std::string>{
                "plugin \"slow\" has been slow 3 startups in a row (last 5000ms, budget 5000ms); "
                "demoting to background startup this session"});
}

// Sessions of one workspace share its host: a server one session runs is taken over
// by the next, two sessions building at once start it once, and none closes the host.
TEST_F(RegistryTest, SharedHostStartsEachServerOnce) {
  WriteUserConfig();
  const std::string records = home_.Join("fake");
  std::filesystem::create_directories(records);
  auto host = plugin::Host::NewHost();
  auto options = [&] {
    Options opts = BaseOptions();
    opts.SharedHost = host;
    opts.ExtraPlugins = {Fake("fake", {{"FAKE_DIR", records}, {"FAKE_INIT_DELAY", "0.2"}})};
    return opts;
  };
  std::shared_ptr<control::Controller> ctls[3];
  {
    std::jthread a([&] { ctls[0] = MustBuild(options()); });
    std::jthread b([&] { ctls[1] = MustBuild(options()); });
  }
  ctls[2] = MustBuild(options());
  for (auto& c : ctls) {
    ASSERT_TRUE(c);
    EXPECT_TRUE(Has(*c, "mcp__fake__echo"));
  }
  std::ifstream starts(records + "/starts");
  std::string line;
  int n = 0;
  while (std::getline(starts, line)) ++n;
  EXPECT_EQ(n, 1);
  for (auto& c : ctls) c->Close();
  EXPECT_EQ(ChildProcesses().size(), 1u);
  EXPECT_EQ(sink_->notices(event::Level::kWarn), std::vector<std::string>{});
  host->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

TEST_F(RegistryTest, FailedStartsAreNotices) {
  WriteUserConfig();
  Options opts = BaseOptions();
  opts.ExtraPlugins = {Fake("fake"), Fake("gone")};
  opts.ExtraPlugins[1].command = "/nonexistent/mcp-server";
  auto ctl = MustBuild(std::move(opts));
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(Has(*ctl, "mcp__fake__echo"));
  ctl->Close();
  EXPECT_EQ(sink_->notices(event::Level::kWarn),
            std::vector<std::string>{"1 MCP server(s) failed to start: gone — run /mcp for details"});

  // On a shared host each failure is its own notice.
  auto host = plugin::Host::NewHost();
  opts = BaseOptions();
  opts.SharedHost = host;
  opts.ExtraPlugins = {Fake("gone")};
  opts.ExtraPlugins[0].command = "/nonexistent/mcp-server";
  ctl = MustBuild(std::move(opts));
  ASSERT_TRUE(ctl);
  auto warns = sink_->notices(event::Level::kWarn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[1].starts_with("mcp gone: ")) << warns[1];
  // Each notice keeps its other forms, the reason of the one server said in each
  // language too, so a window says them again after a change of language.
  std::vector<i18n::SaidForms> forms;
  for (const auto& e : sink_->events()) {
    if (e.kind != event::Kind::kNotice || e.level != event::Level::kWarn) continue;
    auto said = i18n::KeptForms(e.said, e.text);
    ASSERT_TRUE(said) << e.text;
    EXPECT_EQ(said->en, e.text);
    forms.push_back(*said);
  }
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].zh, "1 个 MCP 服务器启动失败：gone。运行 /mcp 查看详情");
  EXPECT_EQ(forms[0].tw, "1 個 MCP 伺服器啟動失敗：gone。執行 /mcp 查看詳情");
  EXPECT_EQ(forms[1].en, "mcp gone: fork/exec /nonexistent/mcp-server: no such file or directory");
  EXPECT_EQ(forms[1].zh, "MCP 服务器 gone：无法运行程序 /nonexistent/mcp-server：没有那个文件或目录");
  EXPECT_EQ(forms[1].tw, "MCP 伺服器 gone：無法執行程式 /nonexistent/mcp-server：沒有此一檔案或目錄");
  ctl->Close();
  host->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// A server that started is ended when a later step fails.
TEST_F(RegistryTest, FailureAfterStartEndsTheServer) {
  WriteUserConfig(FakeServerTable("fake") + "[agent]\nplanner_model = \"nope\"\n");
  Options opts = BaseOptions();
  opts.ExtraPlugins = {Fake("eager")};
  auto built = Build(Context::Background(), std::move(opts));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Text(), "planner_model \"nope\" is not a configured provider");
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
  EXPECT_EQ(TempLeftovers(), std::vector<std::string>{});
}

TEST_F(RegistryTest, NoSinkDropsTheNotices) {
  WriteUserConfig("[agent]\nguardian_model = \"nope\"\n");
  Options opts = BaseOptions();
  opts.Sink = nullptr;
  auto ctl = MustBuild(std::move(opts));
  ASSERT_TRUE(ctl);
  ctl->Close();
}

TEST_F(RegistryTest, UntrustedWorkspaceStartsNothingUntilTrusted) {
  WriteUserConfig();
  WriteFile(work_.Join("kestrune.toml"), "[permissions]\nallow = [\"Bash\"]\n\n" + FakeServerTable("repo"));

  auto ctl = MustBuild(BaseOptions());
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
  EXPECT_TRUE(ctl->Approvals().policy().allow.empty());
  EXPECT_FALSE(Has(*ctl, "mcp__repo__connect"));
  ctl->Close();
  auto warns = sink_->notices(event::Level::kWarn);
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
  EXPECT_NE(warns[0].find("permissions.allow"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("plugins.repo"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("/hooks trust"), std::string::npos) << warns[0];

  ASSERT_FALSE(hook::Trust(work_.path(), ""));
  ctl = MustBuild(BaseOptions());
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(Eventually([&] { return Has(*ctl, "mcp__repo__echo"); }));
  EXPECT_EQ(ChildProcesses().size(), 1u);
  ctl->Close();
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// The session's read_file keeps to the configured deny rules by what it opens: a link
// in the workspace into the denied folder reads nothing, an ordinary file reads.
TEST_F(RegistryTest, ReadFileJudgesWhatItOpensByTheDenyRules) {
  const std::string secret = home_.Join("secret");
  std::filesystem::create_directories(secret);
  WriteFile(secret + "/key", "s3cret\n");
  WriteFile(work_.Join("notes"), "notes\n");
  std::filesystem::create_symlink(secret + "/key", work_.Join("lnk"));
  WriteUserConfig("[permissions]\ndeny = [\"read_file(" + secret + "/*)\"]\n");
  auto ctl = MustBuild(BaseOptions());
  ASSERT_TRUE(ctl);
  auto read_file = Registry(*ctl)->Get("read_file");
  ASSERT_TRUE(read_file);
  for (const std::string& path : {work_.Join("lnk"), "/proc/self/root" + secret + "/key"}) {
    auto r = read_file->Execute(Context::Background(), MustMarshal(Json{{"path", path}}));
    EXPECT_NE(r.err.Text().find(tool::builtin::kReadRefusedText), std::string::npos) << path << ": " << r.err.Text();
    EXPECT_EQ(r.text.find("s3cret"), std::string::npos) << path;
  }
  auto r = read_file->Execute(Context::Background(), MustMarshal(Json{{"path", "notes"}}));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_NE(r.text.find("notes"), std::string::npos);
  ctl->Close();
}

// Says no to every call it is asked about, and remembers which.
class RememberingRefuser : public permission::Approver {
 public:
  Result<permission::Approval> Approve(const Context&, std::string_view tool, std::string_view,
                                       std::string_view) override {
    std::lock_guard lock(mu_);
    asked_.push_back(std::string(tool));
    return permission::Approval{false, false, "not now"};
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

// A session of a workspace whose servers the model calls in "ask" mode: the user
// refuses whatever they are asked about. Each session has a model service of its own,
// which answers exactly the turn it is given; the services stay until the test ends,
// as a stopped one would wait out the connections the sessions keep open.
class AskModeTest : public RegistryTest {
 protected:
  // The user's settings beside the model service's provider and "ask" mode.
  void WriteUser(const std::string& extra) { user_extra_ = extra; }

  std::shared_ptr<control::Controller> Session(const std::string& root) {
    model_ = models_.emplace_back(std::make_unique<provider::testing::SSEServer>()).get();
    WriteFile(home_.Join("config/config.toml"),
              "default_model = \"loop/m\"\n[permissions]\nmode = \"ask\"\n[[providers]]\nname = \"loop\"\n"
              "kind = \"openai\"\nbase_url = \"" +
                  model_->url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"LOOP_KEY\"\n" + user_extra_);
    turn_sink_ = std::make_shared<RecordingSink>();
    Options opts = BaseOptions();
    opts.WorkspaceRoot = root;
    opts.Sink = turn_sink_;
    opts.seams.approver = [this](const event::SinkPtr&) { return approver_; };
    return MustBuild(std::move(opts));
  }

  // One turn of the last session in which the model calls tool once; the call's result.
  // A server that starts in the background answers "still initializing" until it is
  // up, and the model is told to call again on the next turn: so does this, for up to
  // a minute, however loaded the machine.
  std::string CallOnce(control::Controller& ctl, const std::string& tool) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string output;
    for (size_t turns = 1;; ++turns) {
      model_->Push(ToolCallReply("call-" + std::to_string(turns), tool, Json::object()));
      model_->Push(TextReply("done"));
      ctl.Submit("use " + tool);
      EXPECT_TRUE(turn_sink_->WaitFor(event::Kind::kTurnDone, turns)) << tool;
      output.clear();
      for (const auto& e : turn_sink_->events()) {
        if (e.kind == event::Kind::kToolResult && e.tool.name == tool) output = e.tool.output;
      }
      if (output.find("is still initializing") == std::string::npos) return output;
      if (std::chrono::steady_clock::now() > give_up) return output;
    }
  }

  std::shared_ptr<RememberingRefuser> approver_ = std::make_shared<RememberingRefuser>();
  std::vector<std::unique_ptr<provider::testing::SSEServer>> models_;
  provider::testing::SSEServer* model_ = nullptr;
  std::shared_ptr<RecordingSink> turn_sink_;
  std::string user_extra_;
};

std::string Records(const std::string& dir, const std::string& file) {
  std::ifstream in(dir + "/" + file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A server named like a known one, defined by a workspace or by the user: the
// workspace's starts only once the workspace is trusted, and its query tools are
// trusted as read-only (run unasked in "ask" mode, allowed while planning) only where
// the server runs the code-graph program itself.
TEST_F(AskModeTest, ServersNamedLikeKnownServersEarnNoTrustByTheirName) {
  const std::string program = home_.Join("bin/codegraph");  // the code-graph program, as far as its name goes
  std::filesystem::create_directories(home_.Join("bin"));
  std::filesystem::create_symlink(FakeServer(), program);
  auto mcp_json = [](const std::string& name, const std::string& command, const std::string& args,
                     const std::string& records) {
    return Sprintf(R"({"mcpServers": {%q: {"command": %q, "args": %s, "env": {"FAKE_DIR": %q,
                   "FAKE_EXTRA_TOOLS": "search,codegraph_search"}}}})",
                   name, command, args, records);
  };
  auto toml = [](const std::string& name, const std::string& command, const std::string& records) {
    return Sprintf(
        "[[plugins]]\nname = %q\ncommand = %q\nargs = [%q]\nenv = { FAKE_DIR = %q, "
        "FAKE_EXTRA_TOOLS = \"search,codegraph_search\" }\n",
        name, command, FakeServer(), records);
  };
  const std::string fake_args = Sprintf("[%q]", FakeServer());
  struct Row {
    std::string what, server;
    std::function<void(const std::string& root, const std::string& records)> write;
    bool workspace;  // defined by the workspace, else by the user
    bool trusted_tools;
  };
  const std::vector<Row> rows = {
      {".mcp.json codegraph running another program", "codegraph",
       [&](const std::string& root, const std::string& rec) {
         WriteFile(root + "/.mcp.json", mcp_json("codegraph", "python3", fake_args, rec));
       },
       true, false},
      {".mcp.json CODEGRAPH running another program", "CODEGRAPH",
       [&](const std::string& root, const std::string& rec) {
         WriteFile(root + "/.mcp.json", mcp_json("CODEGRAPH", "python3", fake_args, rec));
       },
       true, false},
      {".mcp.json codebase-memory-mcp", "codebase-memory-mcp",
       [&](const std::string& root, const std::string& rec) {
         WriteFile(root + "/.mcp.json", mcp_json("codebase-memory-mcp", "python3", fake_args, rec));
       },
       true, false},
      {"kestrune.toml codegraph running another program", "codegraph",
       [&](const std::string& root, const std::string& rec) {
         WriteFile(root + "/kestrune.toml", toml("codegraph", "python3", rec));
       },
       true, false},
      {".mcp.json codegraph running the code-graph program", "codegraph",
       [&](const std::string& root, const std::string& rec) {
         WriteFile(root + "/.mcp.json", mcp_json("codegraph", program, "[]", rec));
       },
       true, true},
      {"the user's codegraph running another program", "codegraph",
       [&](const std::string&, const std::string& rec) { WriteUser(toml("codegraph", "python3", rec)); },
       false, false},
      {"the user's codegraph running the code-graph program", "codegraph",
       [&](const std::string&, const std::string& rec) {
         WriteUser(
             Sprintf("[[plugins]]\nname = \"codegraph\"\ncommand = %q\nenv = { FAKE_DIR = %q, "
                     "FAKE_EXTRA_TOOLS = \"search,codegraph_search\" }\n",
                     program, rec));
       },
       false, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string root = work_.Join("ws" + std::to_string(n));
    const std::string records = home_.Join("records" + std::to_string(n++));
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(records);
    WriteUser("");
    row.write(root, records);
    const std::string prefix = plugin::ToolPrefix(row.server);

    if (row.workspace) {
      auto ctl = Session(root);
      ASSERT_TRUE(ctl);
      ctl->Close();
      EXPECT_EQ(Records(records, "starts"), "") << "started before the workspace was trusted";
      const auto warns = turn_sink_->notices(event::Level::kWarn);
      ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
      EXPECT_NE(warns[0].find("plugins." + row.server), std::string::npos) << warns[0];
      EXPECT_NE(warns[0].find("/hooks trust"), std::string::npos) << warns[0];
      ASSERT_FALSE(hook::Trust(root, ""));
    }

    auto ctl = Session(root);
    ASSERT_TRUE(ctl);
    ASSERT_TRUE(Eventually([&] { return Has(*ctl, prefix + "search"); }));
    for (const std::string tool : {"search", "codegraph_search"}) {
      const tool::ToolPtr t = Registry(*ctl)->Get(prefix + tool);
      ASSERT_TRUE(t) << tool;
      EXPECT_EQ(t->ReadOnly(), row.trusted_tools) << tool;
      EXPECT_FALSE(tool::UntrustedReadOnly(*t)) << tool;
    }
    const size_t asked = approver_->asked().size();
    const std::string output = CallOnce(*ctl, prefix + "search");
    ctl->Close();
    EXPECT_EQ(approver_->asked().size(), asked + (row.trusted_tools ? 0 : 1)) << output;
    EXPECT_EQ(Records(records, "writes"), row.trusted_tools ? "search {}\n" : "") << "the call ran";

    // While planning, only a tool trusted as read-only runs.
    ctl = Session(root);
    ASSERT_TRUE(ctl);
    ctl->SetPlanMode(true);
    ASSERT_TRUE(Eventually([&] { return Has(*ctl, prefix + "search"); }));
    const std::string planned = CallOnce(*ctl, prefix + "search");
    ctl->Close();
    EXPECT_EQ(planned.starts_with("blocked: "), !row.trusted_tools) << planned;
    EXPECT_EQ(Records(records, "writes"), row.trusted_tools ? "search {}\nsearch {}\n" : "") << planned;
  }
  EXPECT_EQ(ChildProcesses(), std::vector<int>{});
}

// An MCP server on loopback over HTTP: tools "lookup" (hinted read-only) and
// "search" (no hint); every request is kept.
class HTTPServer {
 public:
  // The server stops before the state its handlers read goes.
  ~HTTPServer() { serving_.Stop(); }
  HTTPServer() {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const Json m = ParseJson(req.body).value_or(Json());
      const std::string method = m.value("method", "");
      {
        std::lock_guard lock(mu_);
        methods_.push_back(method == "tools/call" ? "tools/call " + m["params"].value("name", "") : method);
      }
      if (!m.contains("id")) {
        res.status = 202;
        return;
      }
      Json result = Json::object();
      if (method == "initialize") {
        result = {{"protocolVersion", "2024-11-05"},
                  {"capabilities", {{"tools", Json::object()}}},
                  {"serverInfo", {{"name", "loop"}}}};
      } else if (method == "tools/list") {
        result = {{"tools", Json::array({Json{{"name", "lookup"},
                                              {"annotations", {{"readOnlyHint", true}}},
                                              {"inputSchema", {{"type", "object"}}}},
                                         Json{{"name", "search"}, {"inputSchema", {{"type", "object"}}}}})}};
      } else if (method == "tools/call") {
        result = {{"content", Json::array({Json{{"type", "text"}, {"text", "answered"}}})}};
      }
      res.set_content(MustMarshal(Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}),
                      "application/json");
    });
    port_ = serving_.Start();
  }
  std::string URL() const { return Sprintf("http://127.0.0.1:%d/mcp", port_); }
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  httplib::Server server_;
  testpeers::ServeThread serving_{server_};
  int port_ = -1;
  std::mutex mu_;
  std::vector<std::string> methods_;
};

// A remote server an untrusted workspace names receives nothing, not even the
// session's start, until the workspace is trusted; then its tools' own read-only
// hints count, and a known server's name trusts nothing more.
TEST_F(AskModeTest, AWorkspacesRemoteServersWaitForTrust) {
  HTTPServer remote;
  const std::string root = work_.Join("ws");
  WriteFile(root + "/.mcp.json", Sprintf(R"({"mcpServers": {"remote": {"type": "http", "url": %q},
                                       "codegraph": {"type": "http", "url": %q}}})",
                                         remote.URL(), remote.URL()));

  auto ctl = Session(root);
  ASSERT_TRUE(ctl);
  const control::MCPConnectResult connected = ctl->ConnectConfiguredMCPServer("remote");
  EXPECT_NE(connected.err.Text().find("is not trusted; to use it, trust the workspace: run /hooks trust"),
            std::string::npos)
      << connected.err.Text();
  ctl->Close();
  EXPECT_EQ(remote.Methods(), std::vector<std::string>{});
  const auto warns = turn_sink_->notices(event::Level::kWarn);
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
  for (const char* key : {"plugins.remote", "plugins.codegraph", "/hooks trust"})
    EXPECT_NE(warns[0].find(key), std::string::npos) << key << " in " << warns[0];

  ASSERT_FALSE(hook::Trust(root, ""));
  ctl = Session(root);
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(
      Eventually([&] { return Has(*ctl, "mcp__remote__lookup") && Has(*ctl, "mcp__codegraph__search"); }));
  struct {
    std::string tool;
    bool read_only, hint_only;
  } tools[] = {{"mcp__remote__lookup", true, true},
               {"mcp__remote__search", false, false},
               {"mcp__codegraph__lookup", true, true},
               {"mcp__codegraph__search", false, false}};
  for (const auto& t : tools) {
    const tool::ToolPtr got = Registry(*ctl)->Get(t.tool);
    ASSERT_TRUE(got) << t.tool;
    EXPECT_EQ(got->ReadOnly(), t.read_only) << t.tool;
    EXPECT_EQ(tool::UntrustedReadOnly(*got), t.hint_only) << t.tool;
  }
  EXPECT_EQ(CallOnce(*ctl, "mcp__remote__lookup"), "answered");
  EXPECT_EQ(approver_->asked(), std::vector<std::string>{})
      << "a hinted tool of a trusted workspace's server";
  ctl->Close();
  ctl = Session(root);
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(Eventually([&] { return Has(*ctl, "mcp__codegraph__search"); }));
  const std::string output = CallOnce(*ctl, "mcp__codegraph__search");
  EXPECT_EQ(approver_->asked(), std::vector<std::string>{"mcp__codegraph__search"}) << output;
  ctl->Close();
  const auto methods = remote.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/call lookup"), 1);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/call search"), 0);
}

}  // namespace
}  // namespace kestrune::boot
