/*
 * Runs the skill sub-agent runners, the on-demand tool groups and the slash-command publisher
 * against a scripted model server and a real registry. Replies pushed to the server become the
 * sub-agent's model turns, and the tests then look at the runner's result, the request bodies the
 * server received or the names in the registry. A test shapes its case by changing the shared
 * values before it calls a runner, so the order of pushes, changes and calls matters.
 */
#include "boot/delegation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "agent/context_values.h"
#include "agent/gate_chain.h"
#include "agent/subagent/subagent_store.h"
#include "agent/worker/worker_store.h"
#include "boot/provider_client.h"
#include "boot/system_prompt.h"
#include "boot/test_util.h"
#include "provider/openai/client.h"
#include "tool/builtin/read_file.h"

namespace kestrune::boot {
namespace {

using testing::TextReply;
using testing::ToolCallReply;

// The base fixture's server and directories exist before the constructor below uses them. The
// values hold the registry weakly, so the registry_ member is what keeps it alive during a test.
class DelegationTest : public testing::BootTest {
 protected:
  DelegationTest() {
    provider::openai::RegisterKind();
    const config::ProviderEntry e = testing::LoopEntry("loop", server_.url(), "LOOP_KEY");
    auto cfg = std::make_shared<config::Config>(config::Default());
    cfg->providers.push_back(e);
    // Names the session's own model for "checker", so a skill of that name stays on the scripted
    // server.
    cfg->agent.subagent_models["checker"] = "loop/m";
    auto models = std::make_shared<ModelValues>();
    models->cfg = cfg;
    models->model_ref = "loop/m";
    models->entry = e;
    values_ = std::make_shared<DelegationValues>();
    values_->models = models;
    values_->root = work_.path();
    values_->provider = *NewProviderWithProxy(e, {});
    // The only tool at the start. It also counts as read-only, which lets the read-only runner
    // find something to offer its model.
    registry_->Add(tool::builtin::NewReadFile(work_.path(), nullptr, {}));
    values_->registry = registry_;
  }

  // An empty model leaves the choice to the configuration; a model given here is what the profile
  // error test uses to force a failure.
  skill::Skill subagentSkill(const std::string& name, const std::string& model = "") {
    skill::Skill s;
    s.name = name;
    s.body = "Check the workspace.";
    s.run_as = std::string(skill::kRunSubagent);
    s.model = model;
    return s;
  }

  // Makes a new runner for each call, so a test may change values_ between two runs. With the
  // defaults the run has no parent session and starts at the top level.
  Result<std::string> run(const skill::Skill& s, const Context& ctx = Context::Background(),
                          skill::SubagentRunOptions ro = {}) {
    return skillSubagentRunner(values_)(ctx, s, "look", ro);
  }
  // Uses the background context throughout, so a test of the depth limit has to call the runner
  // itself.
  Result<std::string> runReadOnly(const skill::Skill& s, skill::SubagentRunOptions ro = {}) {
    return readOnlySkillRunner(values_)(Context::Background(), s, "look", ro);
  }

  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<DelegationValues> values_;
};

// 40 halves to 20; 9 halves to 4 and is raised to 5; 0 must stay 0, since raising it to 5 would
// turn "no cap" into the tightest one.
TEST(SubagentStepCapTest, HalfTheSessionCapAtLeastFive) {
  for (auto [cap, want] : std::vector<std::pair<int64_t, int64_t>>{{40, 20}, {9, 5}, {0, 0}}) {
    EXPECT_EQ(subagentStepCap(cap), want) << cap;
  }
}

// A model that never stops calling tools is held to the sub-agent's own cap.
TEST_F(DelegationTest, SkillSubagentStopsAtItsStepCap) {
  // Gives a sub-agent cap of 5, as 9 / 2 is 4 and the floor lifts it.
  values_->max_steps = 9;
  // One reply is pushed but at least five requests are expected, so the test counts on the server
  // repeating its last reply.
  server_.Push(ToolCallReply("c1", "read_file", Json{{"path", "missing.txt"}}));
  (void)run(subagentSkill("checker"));
  // The range leaves room for one more request after the fifth step, yet stays well below the nine
  // steps the session itself would allow.
  EXPECT_GE(server_.count(), 5u);
  EXPECT_LE(server_.count(), 6u);
}

TEST_F(DelegationTest, DepthLimitAndProfileErrors) {
  // With a limit of 1, a run from the top level is allowed and a run from depth 1 is refused.
  values_->max_depth = 1;
  server_.Push(TextReply("done"));
  auto first = run(subagentSkill("checker"));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, "done");

  // Stands for a call made from inside a sub-agent: its depth already equals the limit, so both
  // runners refuse.
  const Context nested = agent::WithSubagentDepth(Context::Background(), 1);
  EXPECT_EQ(run(subagentSkill("checker"), nested).error().Text(),
            "subagent delegation depth limit reached (max_subagent_depth=1)");
  EXPECT_EQ(readOnlySkillRunner(values_)(nested, subagentSkill("checker"), "look", {}).error().Text(),
            "subagent delegation depth limit reached (max_subagent_depth=1)");

  // "other" has no entry among the configured sub-agent models, and the model on the skill matches
  // no provider, so resolving the profile fails.
  auto unknown = run(subagentSkill("other", "nope/none"));
  EXPECT_EQ(unknown.error().Text(), "subagent skill \"other\" profile: unknown model \"nope/none\"");
  // The added prefix must not hide the cause: callers can still test for the unknown-model error
  // through the wrapped text.
  EXPECT_TRUE(unknown.error().Is(kErrUnknownModel));
  EXPECT_EQ(runReadOnly(subagentSkill("other", "nope/none")).error().Text(),
            "read-only subagent skill \"other\" profile: unknown model \"nope/none\"");
}

TEST_F(DelegationTest, PersistedAndEphemeralRuns) {
  // No store is set yet, so the run is ephemeral and returns the model's answer bare.
  server_.Push(TextReply("done"));
  auto ephemeral = run(subagentSkill("checker"));
  ASSERT_TRUE(ephemeral.has_value()) << ephemeral.error().Text();
  EXPECT_EQ(*ephemeral, "done");
  EXPECT_EQ(run(subagentSkill("checker"), Context::Background(), {.continue_from = "sa-1", .fork_from = ""})
                .error()
                .Text(),
            "subagent continuation requires a persisted session; none is active in this run");
  // Both references are given and there is still no store, yet the conflict is what gets reported:
  // that check comes before the one for a session.
  EXPECT_EQ(run(subagentSkill("checker"), Context::Background(), {.continue_from = "a", .fork_from = "b"})
                .error()
                .Text(),
            "continue_from and fork_from are mutually exclusive; pass only continue_from");

  // From here the store and the parent session in the context are both present, which makes the
  // next run a persisted one.
  const std::string dir = home_.Join("sessions/subagents");
  values_->subagents = agent::NewSubagentStore(dir);
  const Context ctx = agent::WithParentSession(Context::Background(), "parent-1");
  // Nothing new is pushed, so this run also gets the repeated "done".
  auto stored = run(subagentSkill("checker"), ctx);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  // A persisted run puts text around the answer, hence the search instead of an exact comparison.
  EXPECT_NE(stored->find("Final answer:"), std::string::npos) << *stored;
  EXPECT_NE(stored->find("done"), std::string::npos);
  size_t transcripts = 0;
  // Searches the whole tree, so the test does not depend on how the store arranges its
  // directories. One run must leave exactly one transcript.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".jsonl") ++transcripts;
  }
  EXPECT_EQ(transcripts, 1u);
}

TEST_F(DelegationTest, ReadOnlySkillRunsOnReadOnlyToolsOnly) {
  EXPECT_EQ(runReadOnly(subagentSkill("checker"), {.continue_from = "sa-1", .fork_from = ""}).error().Text(),
            "read_only_skill does not support continue_from/fork_from");

  server_.Push(TextReply("seen"));
  auto answer = runReadOnly(subagentSkill("checker"));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(*answer, "seen");
  // The last request shows what the model was really sent; its first message is the system prompt.
  const Json body = Json::parse(server_.received().back().body);
  const std::string system = body["messages"][0]["content"].get<std::string>();
  // The research prompt comes first and the skill's body follows directly, with no separator added
  // between them.
  EXPECT_EQ(system, readOnlySkillPrompt() + "Check the workspace.");
  // Pins the prompt's length in bytes, so any edit to its wording has to update this number too.
  EXPECT_EQ(readOnlySkillPrompt().size(), 521u);

  // Both assignments are needed: the values only watch the registry, so replacing the member alone
  // would leave them without the new, empty one.
  registry_ = std::make_shared<tool::Registry>();
  values_->registry = registry_;
  EXPECT_EQ(runReadOnly(subagentSkill("checker")).error().Text(),
            "read_only_skill: skill \"checker\" has no read-only tools available");
}

// A skill's sub-agent asks the session's own gate, whose refusal reaches its model.
TEST_F(DelegationTest, SkillSubagentAsksTheSessionsGate) {
  // Records each tool it is asked about and refuses it. The lock guards the list in case the check
  // comes from another thread than the test's.
  struct RefusingGate : agent::Gate {
    std::mutex mu;
    std::vector<std::string> asked;
    agent::GateDecision Check(const Context&, std::string_view tool, std::string_view, bool) override {
      std::lock_guard lock(mu);
      asked.emplace_back(tool);
      return {.allowed = false, .reason = "the user said no", .err = {}};
    }
  };
  auto gate = std::make_shared<RefusingGate>();
  values_->gate = gate;
  // Two replies, because a refusal does not end the run: the model gets the refusal as the tool's
  // result and then answers.
  server_.Push(ToolCallReply("c1", "read_file", Json{{"path", "a.txt"}}));
  server_.Push(TextReply("done"));
  auto answer = run(subagentSkill("checker"));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(gate->asked, std::vector<std::string>{"read_file"});
  // The last request carries the gate's reason, which proves the model saw why the call was
  // refused.
  EXPECT_NE(server_.received().back().body.find("the user said no"), std::string::npos);
}

TEST_F(DelegationTest, EachGroupIsAddedOnce) {
  // A limit of 0 is raised to 1 by the task tool, as the maxDepth check below shows.
  values_->max_depth = 0;
  // Shares the values object instead of a copy, so the skills and the publisher set further down
  // are seen by the later calls.
  DelegationTools tools(values_);
  // One task tool serves every group, with the build's depth limit and identities.
  auto task = tools.taskTool();
  EXPECT_EQ(tools.taskTool(), task);
  EXPECT_EQ(task->maxDepth(), 1);
  EXPECT_EQ(task->effectiveIdentity("", "").model, "loop/m");
  EXPECT_EQ(
      tools.enableTaskTools(),
      "enabled task and parallel_tasks; persistent worker is unavailable because this run has no session "
      "directory.");
  // Taken after the first call, to show that the second one changes nothing in the registry.
  const auto after_task = registry_->Names();
  EXPECT_EQ(tools.enableTaskTools(), "task tool is already enabled.");
  EXPECT_EQ(registry_->Names(), after_task);
  // The registered tool is the very object taskTool() returned earlier, not a second one.
  EXPECT_EQ(registry_->Get("task"), task);
  EXPECT_EQ(tools.enableReadOnlyTask(), "enabled read_only_task.");
  EXPECT_EQ(tools.enableReadOnlyTask(), "read_only_task tool is already enabled.");

  skill::Options so;
  so.home_dir = home_.path();
  auto store = std::make_shared<const skill::Store>(skill::New(so));
  values_->skills = store;
  values_->enabled_skills = store->List();
  bool published = false;
  values_->publish_slash_commands = [&](bool with_skills) { published = with_skills; };
  // Each answer repeats the index under the header the session prompt uses.
  const std::string read_only_enabled = tools.enableReadOnlySkill();
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(read_only_enabled.rfind("enabled read_only_skill.", 0), 0u);
  EXPECT_NE(read_only_enabled.find(kReadOnlySkillsIndexHeader), std::string::npos) << read_only_enabled;
  // Kept to show that enableSkills leaves a read_only_skill tool that is already there in place.
  const auto read_only_tool = registry_->Get("read_only_skill");
  EXPECT_EQ(tools.enableReadOnlySkill().rfind("read_only_skill tool is already enabled.\n\n", 0), 0u);
  const std::string skills_enabled = tools.enableSkills();
  EXPECT_EQ(skills_enabled.rfind("enabled skills.", 0), 0u);
  EXPECT_NE(skills_enabled.find(kSkillsIndexHeader), std::string::npos) << skills_enabled;
  EXPECT_EQ(registry_->Get("read_only_skill"), read_only_tool);
  for (const char* name : {"run_skill", "read_skill", "install_skill"}) {
    EXPECT_TRUE(registry_->Get(name)) << name;
  }
  // True only if the latest call of the publisher asked for the skills as well.
  EXPECT_TRUE(published);
  EXPECT_EQ(tools.enableSkills().rfind("skills are already enabled.\n\n", 0), 0u);

  // With a session directory the persistent worker comes with the task tools.
  auto with_workers = std::make_shared<DelegationValues>(*values_);
  // A separate registry starts without the task tools. This local pointer must live through the
  // checks, because the values hold it weakly.
  auto other_registry = std::make_shared<tool::Registry>();
  with_workers->registry = other_registry;
  with_workers->workers = agent::NewWorkerStore(home_.Join("sessions/workers"));
  // A new DelegationTools has its own switches, all off, so the task tools are added again here.
  EXPECT_EQ(DelegationTools(with_workers).enableTaskTools(), "enabled task, parallel_tasks, and worker.");
  EXPECT_TRUE(other_registry->Get("worker"));
}

TEST_F(DelegationTest, SlashCommandsListSkillsFirstThenCommands) {
  skill::Skill s;
  s.name = "deploy";
  s.description = "the skill";
  s.body = "Skill body.";
  command::Command c;
  c.name = "ship";
  c.description = "the command";
  // Covers each placeholder: for "prod eu", $ARGUMENTS is the whole text, $1 is "prod", the absent
  // $3 becomes empty and $$ becomes a single dollar sign, giving "$5".
  c.body = "ship $ARGUMENTS to $1 and $3 for $$5";
  auto publish = slashCommandPublisher(registry_, {s}, {c});
  publish(true);
  auto tool = registry_->Get("slash_command");
  ASSERT_TRUE(tool);
  // Called without a command, the tool answers with its listing.
  const std::string listing = tool->Execute(Context::Background(), "{}").text;
  EXPECT_LT(listing.find("/deploy"), listing.find("/ship")) << listing;
  EXPECT_EQ(tool->Execute(Context::Background(), R"({"command":"/ship","arguments":"prod eu"})").text,
            "Expanded /ship — follow these instructions now:\n\nship prod eu to prod and  for $5");

  publish(false);
  // Publishing again registers a new tool object; the old one is still held here, so the two
  // pointers can be compared.
  EXPECT_NE(registry_->Get("slash_command"), tool);
  EXPECT_EQ(registry_->Get("slash_command")->Execute(Context::Background(), "{}").text.find("/deploy"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrune::boot
