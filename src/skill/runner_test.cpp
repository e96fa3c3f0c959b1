// The runners over the real sub-agent loop, against a model service on loopback.
#include "skill/runner.h"

#include <gtest/gtest.h>

#include "agent/gate.h"
#include "agent/gate_chain.h"
#include "agent/subagent/run_test_server.h"
#include "agent/turn_test_util.h"
#include "base/strings.h"
#include "skill/builtins.h"
#include "skill/test_util.h"

namespace kestrune::skill {
namespace {
using agent::testing::ModelServer;
using agent::testing::OfferedTools;
using agent::testing::Say;

// Records what the model service receives, so the tests can check system text and offered tools as
// sent. The server is declared last: it is then destroyed first, while the vectors and mutex its
// handler uses still exist.
class SkillRunner : public ::testing::Test {
 protected:
  SkillRunner()
      : server([this](const Json& body) {
          // The handler may run on a thread of the server, so the recordings are made under a
          // lock.
          std::lock_guard lock(mu);
          systems.push_back(agent::testing::Messages(body).at(0).content);
          offered.push_back(OfferedTools(body));
          return Say("distilled answer");
        }) {
    // The flag marks read-only tools. write_file is the one writer, there to be filtered out, and
    // the code-graph tool is there to be added by the widening.
    for (auto [name, ro] : std::vector<std::pair<std::string, bool>>{
             {"read_file", true}, {"grep", true}, {"write_file", false}, {"mcp__codegraph__callers", true}}) {
      registry->Add(std::make_shared<agent::testing::FuncTool>(name, ro));
    }
    // The frontmatter carries what the first test looks for later: a model of its own and grep as
    // the single allowed tool.
    testing::Scratch::Write(
        t.Work() + "/.kestrune/skills/audit/SKILL.md",
        "---\ndescription: audit\nrunAs: subagent\nmodel: audit-model\nallowed-tools: grep\n---\n"
        "You audit things.\n");
    store = std::make_shared<const Store>(New(t.Opts()));
  }
  RunnerConfig Config() {
    RunnerConfig c;
    c.registry = registry;
    c.child.gate = agent::AllowAllGate();
    // A low limit lets the depth test reach it with one nested level.
    c.child.max_subagent_depth = 2;
    // Notes the model of each resolved profile before handing out the client, so a test can tell a
    // skill's own model from the default.
    c.provider_for = [this](const std::optional<event::Profile>& p) -> Result<provider::ProviderPtr> {
      profiles.push_back(p ? p->model : "(default)");
      return server.Provider();
    };
    return c;
  }

  testing::Scratch t;
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  std::shared_ptr<const Store> store;
  std::mutex mu;
  std::vector<std::string> systems;
  std::vector<std::vector<std::string>> offered;
  std::vector<std::string> profiles;
  ModelServer server;
};

TEST_F(SkillRunner, RunSkillRunsTheBodyWithNarrowedTools) {
  // No resolver is set, here or in the config, so the expected audit-model can come only from the
  // skill's frontmatter.
  auto run = NewRunSkillTool(store, NewSubagentRunner(Config()), nullptr);
  auto r = run->Execute(Context::Background(), R"({"name":"audit","arguments":"check the parser"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  // Compares the start only, which leaves room for text added after the answer.
  EXPECT_TRUE(strings::HasPrefix(r.text, "distilled answer")) << r.text;
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_TRUE(strings::HasPrefix(systems[0], "You audit things.")) << systems[0];
  // Four tools are registered, but allowed-tools names just grep, so the others must not reach the
  // model.
  EXPECT_EQ(offered[0], (std::vector<std::string>{"grep"}));
  EXPECT_EQ(profiles, (std::vector<std::string>{"audit-model"}));
}

TEST_F(SkillRunner, BuiltinExploreIsWidenedWithCodeGraphTools) {
  // Index 0 is taken to be explore; a change in the order of the built-in tools would make this
  // test run another skill.
  auto explore = BuiltinSubagentTools(store, NewSubagentRunner(Config()))[0];
  auto r = explore->Execute(Context::Background(), R"({"task":"who calls Parse?"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(offered.size(), 1u);
  // The names are expected in sorted order, not in the order of registration, and without
  // write_file.
  EXPECT_EQ(offered[0], (std::vector<std::string>{"grep", "mcp__codegraph__callers", "read_file"}));
  EXPECT_TRUE(strings::Contains(systems[0], kCodeGraphHint));
}

TEST_F(SkillRunner, ReadOnlyRunnerPreambleAndRefusals) {
  auto ro = NewReadOnlySkillTool(store, NewReadOnlySubagentRunner(Config()), nullptr);
  auto r = ro->Execute(Context::Background(), R"({"name":"audit","arguments":"look"})");
  ASSERT_FALSE(r.err) << r.err.Text();
  // Checks the joining text too: the preamble, the heading and the body must follow one another
  // exactly.
  EXPECT_TRUE(strings::HasPrefix(systems.at(0), std::string(kReadOnlyPreamble) + "\n\nSkill instructions:\n\n"
                                                                                 "You audit things."));
  for (const auto& name : offered.at(0)) EXPECT_NE(name, "write_file");

  // Calls the runner directly, because read_only_skill passes empty references and would never
  // reach this refusal.
  auto runner = NewReadOnlySubagentRunner(Config());
  auto refused = runner(Context::Background(), *store->Read("audit"), "x", {"sa_1", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "read_only_skill does not support continue_from/fork_from");
}

TEST_F(SkillRunner, DepthLimitAndProfileFailure) {
  auto runner = NewSubagentRunner(Config());
  Skill audit = *store->Read("audit");
  // The context says the caller is already at depth 2, so the child would be at 3, above the limit
  // of 2.
  auto deep = runner(agent::WithSubagentDepth(Context::Background(), 2), audit, "x", {});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "subagent delegation depth limit reached (max_subagent_depth=2)");

  RunnerConfig broken = Config();
  broken.provider_for = [](const std::optional<event::Profile>&) -> Result<provider::ProviderPtr> {
    return Fail(Error::New("no provider \"audit-model\""));
  };
  auto failed = NewSubagentRunner(broken)(Context::Background(), audit, "x", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "subagent skill \"audit\" profile: no provider \"audit-model\"");
  // Neither failure may cost a model request: both the depth and the profile are checked before
  // the agent loop starts.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace kestrune::skill
