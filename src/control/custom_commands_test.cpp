// The slash words of a session over real command folders, a real skill store and a
// real MCP server: lookups, the reload with its tool, and what a submitted line runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/env.h"
#include "command/slashtool.h"
#include "config/home_test_util.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/test_util.h"
#include "event/event.h"
#include "fileutil/test_util.h"
#include "plugin/host.h"
#include "plugin/start_test_util.h"
#include "proc/run.h"
#include "skill/index.h"

namespace kestrune::control {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::TempDir;

void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fileutil::testing::WriteFileOrDie(path, data);
}

// Records the visible turns a controller runs.
struct TurnLog : TurnOrchestrator {
  Error RunVisibleTurn(const Context&, const VisibleTurn& turn) override {
    std::lock_guard lock(mu);
    sent.push_back(turn.sent);
    cv.notify_all();
    return {};
  }
  Error RunGoalLoop(const Context&, std::string_view, std::string_view) override { return {}; }
  // The text of turn n (from 1) once it ran, "" when it did not in time.
  std::string Wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, testing::kBound, [&] { return sent.size() >= n; });
    return sent.size() >= n ? sent[n - 1] : "";
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
};

class ControllerCommands : public config::testing::PrivateHomeTest {
 protected:
  ControllerCommands() : kh_("KESTRUNE_HOME", home_.Join("kh")) {
    ws_ = std::filesystem::canonical(tmp_.path()).string() + "/ws";
    Write(Ws(".kestrune/commands/deploy.md"),
          "---\ndescription: Ship it\nargument-hint: <env>\n---\nrun $1 then $2 ($ARGUMENTS) $$5 $3\n");
    Write(Ws(".kestrune/skills/explain/SKILL.md"),
          "---\nname: explain\ndescription: Explain code\n---\nExplain the code carefully.\n");
    store_ = Skills();
  }

  std::string Ws(const std::string& rel) const { return ws_ + "/" + rel; }

  std::shared_ptr<const skill::Store> Skills() const {
    skill::Options o;
    o.home_dir = home_.path();
    o.kestrune_home_dir = home_.Join("kh");
    o.project_root = ws_;
    return std::make_shared<const skill::Store>(skill::New(std::move(o)));
  }

  std::shared_ptr<Controller> NewController(std::shared_ptr<plugin::Host> host = nullptr) {
    ControllerOptions opts;
    opts.WorkspaceRoot = ws_;
    opts.SkillSet.store = store_;
    opts.Registry = registry_;
    opts.Orchestrator = turns_;
    opts.MCPHost = std::move(host);
    auto built = New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    return built ? *built : nullptr;
  }

  std::string Slash(std::string_view args) const {
    tool::ExecuteResult r = registry_->Get("slash_command")->Execute(Context::Background(), args);
    return r.err ? "error: " + r.err.Text() : r.text;
  }

  ScopedEnv kh_;
  TempDir tmp_;
  std::string ws_;
  std::shared_ptr<const skill::Store> store_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<TurnLog> turns_ = std::make_shared<TurnLog>();
};

TEST_F(ControllerCommands, CommandsAndSkillsByFirstWord) {
  auto ctl = NewController();
  EXPECT_TRUE(ctl->Commands()->empty());
  EXPECT_EQ(ctl->CustomCommand("/deploy a b"), std::nullopt);  // nothing loaded yet
  ASSERT_FALSE(ctl->ReloadCommands(Context::Background()));
  ASSERT_EQ(ctl->Commands()->size(), 1u);

  struct Case {
    std::string input;
    std::optional<std::string> want;
  } commands[] = {
      {"/deploy a b", "run a then b (a b) $5 "},
      {"  /deploy \t a   b  ", "run a then b (a b) $5 "},
      {"deploy x", "run x then  (x) $5 "},
      {"/Deploy a", std::nullopt},
      {"//deploy a", std::nullopt},  // looks for "/deploy"
      {"   ", std::nullopt},
  };
  for (const auto& c : commands) EXPECT_EQ(ctl->CustomCommand(c.input), c.want) << c.input;

  const std::optional<skill::Skill> review = store_->Read("review");
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(ctl->RunSkill("/review   src   lib"), skill::Render("src lib", *review));
  std::optional<std::string> explain = ctl->RunSkill("/explain");
  ASSERT_TRUE(explain.has_value());
  EXPECT_NE(explain->find("Explain the code carefully."), std::string::npos) << *explain;
  EXPECT_EQ(ctl->RunSkill("/EXPLAIN"), std::nullopt);
  EXPECT_EQ(ctl->RunSkill("/deploy"), std::nullopt);

  // What a submitted line runs: the command first, then the skill, else a notice.
  ctl->Submit("/deploy prod eu");
  EXPECT_EQ(turns_->Wait(1), "run prod then eu (prod eu) $5 ");
  // The next line is a turn of its own only once this one has ended.
  for (auto until = std::chrono::steady_clock::now() + testing::kBound;
       ctl->Running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctl->Submit("/explain the parser");
  EXPECT_NE(turns_->Wait(2).find("Explain the code carefully."), std::string::npos);
}

// Without a store the skills given as a list are the session's.
TEST_F(ControllerCommands, SkillsFromAListWithoutAStore) {
  ControllerOptions opts;
  opts.WorkspaceRoot = ws_;
  opts.Registry = registry_;
  skill::Skill s;
  s.name = "lint";
  s.description = "Lint it";
  s.body = "Run the linters.";
  opts.SkillSet.enabled = {s};
  auto ctl = *New(std::move(opts));
  EXPECT_EQ(ctl->RunSkill("/lint a  b"), skill::Render("a b", s));
  EXPECT_EQ(ctl->RunSkill("/review"), std::nullopt);  // the built-ins come with a store only
  ASSERT_FALSE(ctl->ReloadCommands(Context::Background()));
  EXPECT_NE(Slash("{}").find("- /lint — Lint it"), std::string::npos) << Slash("{}");
}

// The reload registers one slash_command tool over the skills and then the commands,
// so that a command replaces a skill of its name, and the dispatch prefers it too.
TEST_F(ControllerCommands, ReloadRegistersTheTool) {
  auto ctl = NewController();
  ASSERT_FALSE(ctl->ReloadCommands(Context::Background()));
  EXPECT_NE(Slash("{}").find("- /deploy <env> — Ship it"), std::string::npos) << Slash("{}");
  EXPECT_NE(Slash("{}").find("- /explain — Explain code"), std::string::npos);
  EXPECT_EQ(Slash(R"({"command":"/deploy","arguments":" prod  eu "})"),
            "Expanded /deploy — follow these instructions now:\n\nrun prod then eu (prod eu) $5 ");

  Write(Ws(".kestrune/commands/review.md"), "the project's review of $1");
  ASSERT_FALSE(ctl->ReloadCommands(Context::Background()));
  EXPECT_EQ(Slash(R"({"command":"review","arguments":"src"})"),
            "Expanded /review — follow these instructions now:\n\nthe project's review of src");
  ctl->Submit("/review src");
  EXPECT_EQ(turns_->Wait(1), "the project's review of src");
}

TEST_F(ControllerCommands, ReloadWithEndedContextOrBrokenFolder) {
  auto ctl = NewController();
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(ctl->ReloadCommands(ended).Is(kErrCanceled));
  EXPECT_TRUE(ctl->Commands()->empty());
  EXPECT_EQ(registry_->Get("slash_command"), nullptr);

  // As root no file mode denies a read; a link to a file whose reads fail does.
  const std::string bad = home_.Join(".claude/commands/bad.md");
  std::filesystem::create_directories(home_.Join(".claude/commands"));
  ASSERT_EQ(::symlink("/proc/self/mem", bad.c_str()), 0);
  Error err = ctl->ReloadCommands(Context::Background());
  EXPECT_EQ(err.Text(), "command load: read " + bad + ": input/output error");
  ASSERT_EQ(ctl->Commands()->size(), 1u);
  EXPECT_EQ(ctl->Commands()->front().name, "deploy");
  EXPECT_NE(Slash(R"({"command":"deploy"})").find("run  then"), std::string::npos);
}

// The prompts of a real MCP server: declared arguments filled from the words in
// order, missing ones left out, surplus words ignored, and the server's refusal
// found with its error.
TEST_F(ControllerCommands, MCPPromptsOfARealServer) {
  const std::string entry =
      std::string(KESTRUNE_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  if (!std::filesystem::exists(entry))
    GTEST_SKIP() << "run scripts/install-deps.sh to install the npm MCP servers";
  plugin::ServerLaunch launch;
  launch.name = "everything";
  launch.command = "node";
  launch.args = {entry, "stdio"};
  plugin::StartResult started = plugin::testing::StartRoomy({launch});
  ASSERT_TRUE(started.host->Failures().empty()) << started.host->Failures()[0].error;
  started.host->StartPhaseB(Context::Background(), nullptr);
  auto has_prompt = [&] {
    for (const plugin::Prompt& p : started.host->Prompts()) {
      if (p.name == "mcp__everything__args-prompt") return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + testing::kBound;
       !has_prompt() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(has_prompt()) << "the server's prompts never came";

  auto ctl = NewController(started.host);
  const Context bg = Context::Background();
  auto one = ctl->MCPPrompt(bg, "/mcp__everything__args-prompt Lyon");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(*one, "What's weather in Lyon?");
  auto three = ctl->MCPPrompt(bg, "/mcp__everything__args-prompt   Lyon Rhone surplus");
  ASSERT_TRUE(three.has_value()) << three.error().Text();
  EXPECT_EQ(*three, "What's weather in Lyon, Rhone?");
  auto none = ctl->MCPPrompt(bg, "/mcp__everything__no-such-prompt x");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(ctl->MCPPrompt(bg, "/mcp__everything__args-prompt").has_value());  // city is required

  ctl->Submit("/mcp__everything__args-prompt Oslo");
  EXPECT_EQ(turns_->Wait(1), "What's weather in Oslo?");
  ctl->Close();
  started.host->Close();
  proc::WaitForBackgroundCleanup();
}

}  // namespace
}  // namespace kestrune::control
