// The local management commands through the controller's dispatch, over a private
// configuration home, a workspace of real files, saved memories on disk, a real MCP
// server process and the real trust file.
#include "control/management.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>

#include "base/env.h"
#include "config/accessors.h"
#include "config/load_test_util.h"
#include "config/lock.h"
#include "config/roots.h"
#include "config/save.h"
#include "control/admission.h"
#include "control/management_commands.h"
#include "control/test_util.h"
#include "hook/trust.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "plugin/host.h"
#include "plugin/stdio_env.h"
#include "pluginpkg/describe.h"
#include "proc/run.h"

namespace kestrune::control {
namespace {

using testing::Latch;
using testing::NoticeTexts;

// The session's hooks as a runner with two resolved hooks lists them.
struct ListingHooks : testing::CountingHooks, HookListing {
  // Returning the object itself is what offers the two hooks below to the "/hooks" listing.
  const HookListing* Listing() const override { return this; }
  std::vector<ListedHook> ListHooks() const override {
    // The second hook has an empty matcher, which the listing prints as "*": the expected line is
    // "Stop [global] * — notify-send done", while the first shows its own "Bash".
    return {{"PreToolUse", "project", "Bash", "echo hi"}, {"Stop", "global", "", "notify-send done"}};
  }
};

// Setting run_as is what puts the extra mark behind a skill's name in the "/skills" list, as the
// "explore" row expects; other skills leave it at its default.
skill::Skill MakeSkill(std::string name, std::string description, bool subagent = false) {
  skill::Skill s;
  s.name = std::move(name);
  s.description = std::move(description);
  if (subagent) s.run_as = std::string(skill::kRunSubagent);
  return s;
}

// Each provider stands for one listing case. "p" has three models but counts as "2 models",
// because the embedding model is left out. "speech" appears under "/provider" with its one model,
// yet not under "/model". "keyed" names an environment variable that is not set, so it is answered
// as an unknown provider.
constexpr std::string_view kUserConfig =
    "[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"m1\", \"text-embedding-3-small\", \"m2\"]\n\n"
    "[[providers]]\nname = \"speech\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
    "model = \"whisper-1\"\n\n"
    "[[providers]]\nname = \"keyed\"\nkind = \"openai\"\nbase_url = \"https://api.example.com/v1\"\n"
    "api_key_env = \"KESTRUNE_TEST_NO_SUCH_KEY\"\nmodel = \"k\"\n";

// A test first puts the files it needs in place, then calls Make, then sends lines through Answer.
// The trust lookup and the shell PATH lookup belong to the whole process, so SetUp swaps them and
// keeps the old ones for TearDown to put back; otherwise later tests would run with this fixture's
// versions.
class Management : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_trust_ = config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>());
    lookup_ = plugin::SetShellPATHLookup(
        [](const Context&, std::string_view) -> Result<std::string> { return std::string(); });
    home_.WriteUser(std::string(kUserConfig));
    // This is the one custom command in the home: "/reload-cmd" counts it as "1 available". The
    // management commands must leave "/deploy prod" unhandled even so.
    config::testing::LoadHome::Write(home_.InRoot(".kestrune/commands/deploy.md"), "Deploy $1\n");
  }
  void TearDown() override {
    // The controller is missing when a test built its own through another fixture. Otherwise the
    // host is closed and the controller released before the process-wide lookups are restored, so
    // nothing of this session runs against the restored ones.
    if (ctl_) {
      if (auto host = ctl_->Host()) host->Close();
    }
    ctl_.reset();
    plugin::SetShellPATHLookup(std::move(lookup_));
    config::SetWorkspaceTrust(previous_trust_);
    proc::WaitForBackgroundCleanup();
  }

  // Stores the controller in ctl_, which Answer and TearDown use. An empty root gives a session
  // without a workspace, and the memory set and the host may be left null.
  Controller& Make(std::string root, std::shared_ptr<const memory::Set> memory = nullptr,
                   plugin::HostPtr host = nullptr) {
    ControllerOptions opts;
    opts.WorkspaceRoot = std::move(root);
    opts.Sink = sink_;
    opts.Label = "m1 + planner";
    opts.ModelRef = "p/m1";
    opts.Hooks = std::make_shared<ListingHooks>();
    opts.Registry = std::make_shared<tool::Registry>();
    opts.SkillSet.enabled = {MakeSkill("review", "Review the change"),
                             MakeSkill("explore", "Map the code", true)};
    opts.SkillSet.all = opts.SkillSet.enabled;
    // Known to the session but not enabled, so "/skills" must list two skills and leave this one
    // out.
    opts.SkillSet.all.push_back(MakeSkill("legacy", "Old ways"));
    opts.Memory = std::move(memory);
    opts.MCPHost = std::move(host);
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << built.error().Text();
    ctl_ = *built;
    return *ctl_;
  }

  // The notice a line was answered with; nullopt when the line was not handled.
  std::optional<std::string> Answer(std::string_view line) {
    // Counting before and after checks the contract on both sides: an unhandled line must add no
    // notice, and a handled one must add exactly one, which is then the last in the sink.
    const size_t before = NoticeTexts(*sink_).size();
    if (!ctl_->Management().Answer(line)) {
      EXPECT_EQ(NoticeTexts(*sink_).size(), before) << line;
      return std::nullopt;
    }
    std::vector<std::string> notices = NoticeTexts(*sink_);
    EXPECT_EQ(notices.size(), before + 1) << line;
    return notices.back();
  }

  std::string UserFile() const { return fileutil::testing::ReadFileOrDie(home_.UserPath()); }

  config::testing::LoadHome home_;
  std::shared_ptr<testing::CheckingSink> sink_ = std::make_shared<testing::CheckingSink>();
  std::shared_ptr<const config::WorkspaceTrust> previous_trust_;
  plugin::ShellPATHLookup lookup_;
  // Null until Make has run; Answer uses it without a check.
  std::shared_ptr<Controller> ctl_;
};

// The rows also fix how case counts. The command word must match exactly, so "/MCP" and "/Hooks"
// are not handled. Subcommands of hooks, skills and plugins ignore case, but "/mcp CONNECT x"
// falls back to the server listing instead of connecting. Provider names are exact: "p" is found
// and "P" is unknown.
TEST_F(Management, DispatchAndNoticeTexts) {
  Make(home_.Root());
  // The plugin rows compare with what pluginpkg returns for this same folder, so they check that
  // the line is routed there with the right name, whatever the wording is.
  const std::string config_home = home_.Home() + "/cfg";
  const std::string hooks =
      "hooks (2 active)\n  PreToolUse [project] Bash — echo hi\n  Stop [global] * — notify-send done";
  const std::string skills =
      "skills (2)\n  /review — Review the change\n  /explore \U0001F9EC — Map the code";
  struct Case {
    std::string line;
    // nullopt means that the line must not be handled at all, which differs from being handled
    // with an error notice.
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/MCP", std::nullopt},
      {"/Hooks", std::nullopt},
      {"/deploy prod", std::nullopt},
      {"/mcp", "mcp: no servers connected — add one in kestrune.toml ([[plugins]]) or a project .mcp.json"},
      {"/mcp connect",
       "mcp: no servers connected — add one in kestrune.toml ([[plugins]]) or a project .mcp.json"},
      {"/mcp CONNECT x",
       "mcp: no servers connected — add one in kestrune.toml ([[plugins]]) or a project .mcp.json"},
      {"/mcp connect x", "mcp connect: no configured MCP server named \"x\""},
      {"/hooks", hooks},
      {"/hooks LIST", hooks},
      {"/hooks ls extra", hooks},
      {"/hooks foo", "unknown /hooks subcommand foo — try: /hooks, /hooks trust"},
      {"/hooks Foo", "unknown /hooks subcommand Foo — try: /hooks, /hooks trust"},
      {"/model anything",
       "models (active: m1 + planner)\n  p/m1\n  p/m2\n"
       "switch with the model switcher, or type /model <provider/model>"},
      {"/provider",
       "providers (/provider <name> to switch)\n  p — 2 models (active)\n  speech — 1 models\n"
       "switch with /provider <name>"},
      {"/provider p", "provider p — 2 models:\n  p/m1\n  p/m2\nswitch with /model p/<model>"},
      {"/provider speech", "provider speech — model: whisper-1 (switch with /model speech/whisper-1)"},
      {"/provider keyed", "unknown provider \"keyed\""},  // needs a key it does not have
      {"/provider P", "unknown provider \"P\""},
      {"/skills", skills},
      {"/skill show review", skills},
      {"/skills enable", skills},
      {"/skills enable nope", "skill enable: unknown skill: nope"},
      {"/skills ENABLE nope", "skill enable: unknown skill: nope"},
      {"/memory", "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md"},
      {"/plugins", *pluginpkg::InstalledListText(config_home)},
      {"/plugin LS", *pluginpkg::InstalledListText(config_home)},
      {"/plugins show", "usage: /plugins show <name>"},
      {"/plugin cat x", *pluginpkg::InstalledShowText(config_home, "x")},
      {"/plugins rm x", "unknown /plugins subcommand rm - try: /plugins or /plugins show <name>"},
      {"/memory-v5 a b", std::string(kMemoryV5Usage)},
      {"/memory-v5", "memory-v5: observe (usage: /memory-v5 off|observe|compact|on|status)"},
      {"/memory-v5 maybe", "memory-v5: memory-v5 \"maybe\": must be off|observe|compact|on|status"},
      {"/reload-cmd", "commands reloaded (1 available)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(c.line), c.want) << c.line;
  // This depends on the "/reload-cmd" row having run: the count comes from the reload, which
  // picked up the deploy command.
  EXPECT_EQ(ctl_->Commands()->size(), 1u);
}

// In a Chinese interface the management words answer in the interface's script; what
// the person typed, names, counts and a wrapped cause go in as they came.
TEST_F(Management, TheAnswersAreSaidInTheInterfacesLanguage) {
  Make(home_.Root());
  struct Case {
    std::string line;
    std::string want;
  };
  // Used by two rows: alone as the answer to too many arguments, and in brackets after the current
  // mode.
  const std::string usage_zh = "用法：/memory-v5 off|observe|compact|on|status";
  // The rows run in order on one controller and one settings file. The skill is disabled and then
  // enabled again, and no row changes the memory-v5 mode, so it still reads as observe.
  const Case simplified[] = {
      {"/hooks foo", "未知的 /hooks 子命令 foo，可用：/hooks、/hooks trust"},
      {"/mcp connect x", "连接 MCP 服务器失败：没有名为 \"x\" 的已配置 MCP 服务器"},
      {"/provider", "供应商（/provider <名称> 切换）\n  p — 2 个模型（当前）\n  speech — 1 个模型\n用 /provider <名称> 切换"},
      {"/provider p", "供应商 p — 2 个模型：\n  p/m1\n  p/m2\n用 /model p/<模型> 切换"},
      {"/provider speech", "供应商 speech — 模型：whisper-1（用 /model speech/whisper-1 切换）"},
      {"/skills enable nope", "启用 skill 失败：未知 skill：nope"},
      {"/skills disable review", "已停用 skill review，重新启动或刷新会话后提示词和工具才会更新"},
      {"/skills enable review", "已启用 skill review，重新启动或刷新会话后提示词和工具才会更新"},
      {"/plugins show", "用法：/plugins show <名称>"},
      {"/plugins rm x", "未知的 /plugins 子命令 rm，可用：/plugins 或 /plugins show <名称>"},
      {"/memory-v5 a b", usage_zh},
      {"/memory-v5", "memory-v5：observe（" + usage_zh + "）"},
      {"/reload-cmd", "命令已重新载入（共 1 个可用）"},
  };
  const Case traditional[] = {
      {"/hooks foo", "未知的 /hooks 子命令 foo，可用：/hooks、/hooks trust"},
      {"/provider p", "供應商 p — 2 個模型：\n  p/m1\n  p/m2\n用 /model p/<模型> 切換"},
      {"/skills disable nope", "停用 skill 失敗：未知 skill：nope"},
      {"/mcp connect x", "連線 MCP 伺服器失敗：沒有名為 \"x\" 的已設定 MCP 伺服器"},
      {"/plugins show", "用法：/plugins show <名稱>"},
      {"/memory-v5 maybe", "memory-v5：memory-v5 \"maybe\"：必須是 off|observe|compact|on|status 之一"},
      {"/reload-cmd", "命令已重新載入（共 1 個可用）"},
  };
  {
    // Each interface lives in its own block, so the first one has ended before the second is set.
    i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
    for (const auto& c : simplified) EXPECT_EQ(Answer(c.line), c.want) << c.line;
  }
  {
    i18n::testing::ScopedInterface chinese(i18n::TraditionalChinese());
    for (const auto& c : traditional) EXPECT_EQ(Answer(c.line), c.want) << c.line;
  }
}

// Enabling and disabling a skill is recorded in the user's settings file; the list
// shows the skills the session was built with until it is rebuilt.
TEST_F(Management, SkillSwitchesAreSaved) {
  Make(home_.Root());
  EXPECT_EQ(Answer("/skills DISABLE review"),
            "disabled skill review — restart or refresh the session for the prompt and tools to update");
  // The file is read back from disk, so the check shows that the switch was saved and not merely
  // announced.
  auto cfg = config::LoadFileForEdit(home_.UserPath());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_TRUE(config::IsSkillDisabled(*cfg, "review"));
  EXPECT_EQ(Answer("/skill enable review"),
            "enabled skill review — restart or refresh the session for the prompt and tools to update");
  EXPECT_FALSE(config::IsSkillDisabled(*config::LoadFileForEdit(home_.UserPath()), "review"));
  EXPECT_NE(Answer("/skills")->find("/review"), std::string::npos);
}

// A turn that blocks on a latch keeps the controller busy while the commands are sent. Commands
// that change something must be refused, listings and status must still be answered, and the
// settings file and the command list must end as they began.
TEST_F(Management, ChangesAreRefusedWhileATurnRuns) {
  Controller& ctl = Make(home_.Root());
  const std::string before = UserFile();
  // The turn holds its own share of the latches: it may still be waking from the
  // release when this test's body has ended.
  auto release = std::make_shared<Latch>();
  auto started = std::make_shared<Latch>();
  // An assertion that ends the test early still lets the turn end, so the controller's
  // close reports the failure instead of waiting for a latch that is gone.
  struct Releaser {
    std::shared_ptr<Latch> latch;
    ~Releaser() { latch->Open(); }
  } releaser{release};
  ASSERT_EQ(ctl.Turns().Admit(
                [release, started](const Context&) {
                  started->Open();
                  release->Wait();
                  return Error{};
                },
                false, false, ""),
            kAccepted);
  // Until the turn's body has opened this latch, the checks below could run before the turn does,
  // so the test waits for it first.
  ASSERT_TRUE(started->Wait());
  EXPECT_EQ(Answer("/reload-cmd"), "wait for the current turn to finish, then retry /reload-cmd");
  EXPECT_EQ(Answer("/memory-v5 on"), "finish or cancel the current turn before changing memory-v5");
  // Asking for the status is allowed during a turn, and "observe" also shows that the refused "on"
  // just before had no effect.
  EXPECT_EQ(Answer("/memory-v5 status"),
            "memory-v5: observe (usage: /memory-v5 off|observe|compact|on|status)");
  EXPECT_NE(Answer("/model").value_or("").find("p/m2"), std::string::npos);  // listings are answered
  release->Open();
  EXPECT_EQ(UserFile(), before);
  // The refused reload loaded nothing; in an idle session the same command brings the count to
  // one.
  EXPECT_TRUE(ctl.Commands()->empty());
}

TEST_F(Management, WithoutAWorkspace) {
  fileutil::testing::TempDir elsewhere;
  const auto cwd = std::filesystem::current_path();
  // The process is moved into a folder that has its own ".mcp.json" defining "x". Had the session
  // wrongly taken the working directory as its workspace, "/mcp connect x" would find that entry
  // and give a different answer.
  std::filesystem::current_path(elsewhere.path());
  fileutil::testing::WriteFileOrDie(elsewhere.Join(".mcp.json"), R"({"mcpServers":{"x":{"command":"true"}}})",
                                    0644);
  Make("");
  EXPECT_EQ(Answer("/hooks trust"), "hooks trust: no workspace to trust");
  // The refusal must not have trusted the working directory instead.
  EXPECT_FALSE(hook::IsTrusted(elsewhere.path(), ""));
  EXPECT_EQ(Answer("/mcp connect x"), "mcp connect: this session has no workspace");
  EXPECT_EQ(Answer("/model"), "model: this session has no workspace");
  EXPECT_EQ(Answer("/provider p"), "provider: this session has no workspace");
  EXPECT_EQ(Answer("/memory-v5"), "memory-v5: this session has no workspace");
  // The working directory is shared by the whole process and the temporary folder is deleted when
  // the test ends, so it has to be put back before that.
  std::filesystem::current_path(cwd);
}

// A server that the workspace's own ".mcp.json" defines starts nothing until the
// workspace is trusted, and "/hooks trust" is what trusts it.
TEST_F(Management, UntrustedWorkspaceServerWaitsForTrust) {
  // The server gets this folder through FAKE_DIR. The file "starts" in it is the evidence that the
  // process ran: it must be absent before trust and present after it.
  fileutil::testing::TempDir fake_dir;
  const std::string server = std::string(KESTRUNE_PLUGIN_TESTDATA) + "/fake_mcp_server.py";
  home_.WriteMCP(R"({"mcpServers":{"repo":{"command":")" + server + R"(","env":{"FAKE_DIR":")" +
                 fake_dir.path() + R"("}}}})");
  Make(home_.Root());
  // The refusal names the workspace by its absolute, normalized path, so the expected text is
  // built in the same form.
  const std::string root = std::filesystem::absolute(home_.Root()).lexically_normal().string();
  EXPECT_EQ(Answer("/mcp connect repo"),
            "mcp connect: MCP server \"repo\" of " + home_.InRoot(".mcp.json") +
                " starts a program, and workspace " + root +
                " is not trusted; to use it, trust the workspace: run /hooks trust in it, or trust it on the "
                "hooks page of the settings");
  EXPECT_FALSE(fileutil::testing::Exists(fake_dir.Join("starts")));
  EXPECT_EQ(Answer("/hooks trust"), "trusted this project's hooks — restart Kestrune to load them");
  EXPECT_TRUE(hook::IsTrusted(home_.Root(), ""));
  // The same controller connects right after the trust was given. The restart asked for in the
  // notice concerns loading the hooks, not the servers.
  EXPECT_EQ(Answer("/mcp connect repo"), "connected repo — 11 tools");
  EXPECT_TRUE(fileutil::testing::Exists(fake_dir.Join("starts")));
  EXPECT_EQ(Answer("/mcp"), "mcp servers\n  repo");
  // Make was given no host, so the one used here exists only because of the connect above. The
  // failure is recorded by hand, and a launch with no type set is shown as "stdio".
  plugin::ServerLaunch launch;
  launch.name = "broken";
  ctl_->Host()->RecordFailure(launch, Error::New("exec: not found"));
  EXPECT_EQ(Answer("/mcp"),
            "mcp servers\n  repo\n\nMCP startup failures:\n  broken (stdio): exec: not found");
}

// The host holds a failure but no connected server, so the answer has neither the "mcp servers"
// heading nor the "no servers connected" hint and starts directly with the failures.
TEST_F(Management, FailuresWithoutServers) {
  plugin::HostPtr host = plugin::Host::NewHost();
  plugin::ServerLaunch launch;
  launch.name = "gone";
  launch.type = "http";
  launch.url = "http://127.0.0.1:9/mcp";
  host->RecordFailure(launch, Error::New("connection refused"));
  Make(home_.Root(), nullptr, host);
  EXPECT_EQ(Answer("/mcp"), "MCP startup failures:\n  gone (http): connection refused");
}

// The set has to be filled before it goes to Make, which takes it as const. The stores live in a
// temporary folder of their own, apart from the configuration home.
class MemoryList : public Management {
 protected:
  std::shared_ptr<memory::Set> Set(bool docs) {
    auto set = std::make_shared<memory::Set>();
    if (docs) set->docs.push_back({home_.InRoot("AGENTS.md"), "project", "rules"});
    set->store.dir = dirs_.Join("project");
    set->store.global_dir = dirs_.Join("global");
    // The store only borrows the clock, which outlives the controller because TearDown releases
    // that before the fixture's members are destroyed. Its fixed time is why an archived memory
    // shows "2026-03-04 05:06:07Z".
    set->store.clock = &clock_;
    return set;
  }
  fileutil::testing::TempDir dirs_;
  FakeClock clock_{Time::Date(2026, 3, 4, 5, 6, 7, 0)};
};

TEST_F(MemoryList, Sections) {
  auto set = Set(true);
  // With no title, the name is shown with its dash as a space, "prefers tabs". The line break and
  // spaces in the description collapse to one space, "Use tabs always", so that each memory stays
  // on one line.
  ASSERT_FALSE(
      set->store.Save({.name = "prefers-tabs", .description = "Use tabs\n  always", .type = "user"}).err);
  // A title replaces the name in the shown text, with its double space reduced to one, while the
  // link still uses the name: "[API rules](api.md)". It is saved second but listed first.
  ASSERT_FALSE(
      set->store.Save({.name = "api", .title = "API  rules", .description = "Stable", .type = "project"})
          .err);
  ASSERT_FALSE(set->store.Save({.name = "old-way", .description = "Gone", .type = "project"}).err);
  // The path is taken from the result because the expected text links to the place where the
  // archived file really is.
  memory::PathResult archived = set->store.Archive("old-way");
  ASSERT_FALSE(archived.err);
  Make(home_.Root(), set);
  EXPECT_EQ(Answer("/memory"), "memory files\n  (project) " + home_.InRoot("AGENTS.md") +
                                   "\n\nsaved memories\n  [API rules](api.md) (project) Stable\n"
                                   "  [prefers tabs](prefers-tabs.md) (user) Use tabs always\n\n"
                                   "archived memories\n  [old way](" +
                                   archived.path + ") (project) — 2026-03-04 05:06:07Z Gone");
}

// With no documents and no saved memories left, the headings of those sections are left out too,
// and one archived entry is enough to avoid the "none" answer.
TEST_F(MemoryList, OnlyArchived) {
  auto set = Set(false);
  ASSERT_FALSE(set->store.Save({.name = "old-way", .description = "Gone", .type = "project"}).err);
  memory::PathResult archived = set->store.Archive("old-way");
  ASSERT_FALSE(archived.err);
  Make(home_.Root(), set);
  EXPECT_EQ(Answer("/memory"),
            "archived memories\n  [old way](" + archived.path + ") (project) — 2026-03-04 05:06:07Z Gone");
}

}  // namespace
}  // namespace kestrune::control

namespace kestrune::control {
namespace {

// Adds nothing to the base fixture; the separate type gives these tests a suite of their own.
class MemoryV5 : public Management {};

// Other words stand for the stored modes: "silent" becomes observe, while "on" and "contract"
// become compact. Case and extra spaces are ignored. The status is asked after each step to show
// that the switch took hold.
TEST_F(MemoryV5, SwitchesTheUsersSettingsFile) {
  Make(home_.Root());
  struct Step {
    std::string line, notice, status;
  } steps[] = {
      {"/memory-v5 silent", "memory-v5 set to observe", "observe"},
      {"/memory-v5 ON", "memory-v5 set to compact", "compact"},
      {"/memory-v5  off ", "memory-v5 set to off", "off"},
      {"/memory-v5 contract", "memory-v5 set to compact", "compact"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Answer(s.line), s.notice) << s.line;
    EXPECT_EQ(Answer("/memory-v5 STATUS"),
              "memory-v5: " + s.status + " (" + std::string(kMemoryV5Usage) + ")");
  }
  auto cfg = config::LoadFileForEdit(home_.UserPath());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  // The last step follows an "off", so these values show that compact also turned the compiler
  // back on.
  EXPECT_EQ(cfg->agent.memory_compiler.enabled, true);
  EXPECT_EQ(cfg->agent.memory_compiler.verbosity, "compact");
  EXPECT_NE(UserFile().find("whisper-1"), std::string::npos);  // the rest of the file stays
}

TEST_F(MemoryV5, FailuresWriteNothing) {
  Make(home_.Root());
  const std::string before = UserFile();
  EXPECT_EQ(Answer("/memory-v5 maybe"),
            "memory-v5: memory-v5 \"maybe\": must be off|observe|compact|on|status");
  EXPECT_EQ(Answer("/memory-v5 observe now"), std::string(kMemoryV5Usage));
  EXPECT_EQ(UserFile(), before);

  // A file that does not parse is never replaced by the defaults.
  const std::string broken = before + "\n[[providers]\n";
  home_.WriteUser(broken);
  // Only the start of the answer is compared, since what follows the path is the detail of the
  // load failure.
  std::optional<std::string> failed = Answer("/memory-v5 compact");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("memory-v5: config " + home_.UserPath() + ": ")) << *failed;
  EXPECT_EQ(UserFile(), broken);

  // No configuration home at all.
  ScopedEnv no_home({{"KESTRUNE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  config::UserDirLookup previous =
      config::SetUserConfigDirLookup([]() -> Result<std::string> { return Fail(Error::New("no home")); });
  EXPECT_EQ(Answer("/memory-v5 on"), "memory-v5: cannot resolve config path");
  // The lookup has no scope guard, unlike the environment above, so it is put back by hand for the
  // tests that follow.
  config::SetUserConfigDirLookup(std::move(previous));
  EXPECT_EQ(UserFile(), broken);
}

// The running session follows the switch: its agent gets a memory compiler or loses it.
TEST_F(MemoryV5, SwitchesTheRunningAgent) {
  ControllerOptions opts;
  opts.WorkspaceRoot = home_.Root();
  // This fixture gives access to the agent, which Make does not, so ctl_ stays null here and lines
  // go straight to this controller.
  testing::Fixture f(std::move(opts));
  // True says only that the line was handled, not that the change succeeded: the refused "maybe"
  // further down returns true as well.
  ASSERT_TRUE(f.ctl->Management().Answer("/memory-v5 on"));
  EXPECT_NE(f.agent->memoryCompilerRuntime(), nullptr);
  ASSERT_TRUE(f.ctl->Management().Answer("/memory-v5 off"));
  EXPECT_EQ(f.agent->memoryCompilerRuntime(), nullptr);
  ASSERT_TRUE(f.ctl->Management().Answer("/memory-v5 maybe"));  // a refusal changes nothing
  EXPECT_EQ(f.agent->memoryCompilerRuntime(), nullptr);
  EXPECT_EQ(NoticeTexts(*f.sink).front(), "memory-v5 set to compact");
}

// The write waits while another process holds the settings file's write lock.
TEST_F(MemoryV5, WaitsForAnotherProcessHoldingTheLock) {
  Make(home_.Root());
  fileutil::testing::TempDir marks;
  // The shell command creates this file only once flock has the exclusive lock, so its existence
  // proves that the lock is held. The shell then blocks reading its input, which keeps the lock
  // until the pipe is closed.
  const std::string held = marks.Join("held");
  const std::string cmd = "exec flock -x '" + home_.UserPath() + std::string(config::kConfigLockSuffix) +
                          "' sh -c 'touch " + held + "; read _'";
  FILE* holder = ::popen(cmd.c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // Polls for the marker up to a bound, so a holder that never gets the lock fails the test
  // instead of hanging it.
  for (auto until = std::chrono::steady_clock::now() + testing::kBound;
       !fileutil::testing::Exists(held) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fileutil::testing::Exists(held));
  const std::string before = UserFile();
  // The command is expected to block, so it runs on another thread while this one watches the file
  // and later frees the lock.
  auto answered =
      std::async(std::launch::async, [&] { return ctl_->Management().Answer("/memory-v5 compact"); });
  // Still unanswered after 200 milliseconds, with the file unchanged: the command is waiting and
  // has neither failed nor written past the lock.
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(UserFile(), before);
  ::pclose(holder);  // its "read" ends, and the lock goes with the process
  ASSERT_EQ(answered.wait_for(testing::kBound), std::future_status::ready);
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(NoticeTexts(*sink_).back(), "memory-v5 set to compact");
  EXPECT_EQ(config::LoadFileForEdit(home_.UserPath())->agent.memory_compiler.verbosity, "compact");
}

}  // namespace
}  // namespace kestrune::control
