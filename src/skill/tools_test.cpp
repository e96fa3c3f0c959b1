/*
 * Runs the skill tools against a scratch workspace holding one inline skill, deploy, and one
 * sub-agent skill, helper. The tests call Execute with raw JSON arguments and mostly compare whole
 * error texts, since the model learns from these. A recording runner takes the place of a
 * sub-agent, so a test can check which skill, task and options got through, or that a refused call
 * never got that far. Where a test changes the skills on disk, the order of writing, building the
 * store and calling matters.
 */
#include "skill/tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/tool_batch.h"
#include "base/json.h"
#include "base/strings.h"
#include "skill/test_util.h"

namespace kestrune::skill {
namespace {
namespace fs = std::filesystem;
using testing::Scratch;

// Holds owned strings: the runner gets the task as a view, which need not outlive the call.
struct RunnerCall {
  std::string skill, task;
  SubagentRunOptions opts;
};

// A runner that records its calls and answers with a fixed text.
struct Recorder {
  std::vector<RunnerCall> calls;
  // The lambda keeps a pointer to this recorder, so the recorder must outlive the tools built on
  // it and must not move. The answer is captured by value.
  SubagentRunner Runner(std::string answer = "final answer") {
    return [this, answer](const Context&, const Skill& s, std::string_view task,
                          const SubagentRunOptions& opts) -> Result<std::string> {
      calls.push_back({s.name, std::string(task), opts});
      return answer;
    };
  }
};

// The prefix marks a success, so a call that should have failed cannot match an expected error
// text, and its output shows in the failure message.
std::string errText(const tool::ExecuteResult& r) {
  return r.err ? r.err.Text() : "(no error) " + r.text;
}

class SkillTools : public ::testing::Test {
 protected:
  // Uses both layouts: a directory with SKILL.md, named after the directory, and a single .md file
  // named after its stem. Without a runAs line deploy is inline even though it names a model;
  // helper is a sub-agent with a profile of its own.
  void SetUp() override {
    Scratch::Write(t.Work() + "/.kestrune/skills/deploy/SKILL.md",
                   testing::Skill("Ship it", "model: skill-model\n"));
    Scratch::Write(t.Work() + "/.kestrune/skills/helper.md",
                   testing::Skill("Sub helper", "runAs: subagent\nmodel: m1\neffort: high\n"));
  }
  // Each call builds a separate store, so tools made from two calls share only the files on disk.
  std::shared_ptr<const Store> store(Options o) { return std::make_shared<const Store>(New(std::move(o))); }
  std::shared_ptr<const Store> store() { return store(t.Opts()); }

  Scratch t;
  Context ctx = Context::Background();
};

TEST(CleanSkillName, Table) {
  // In these rows a bracketed marker is dropped before or after the name, words that start with
  // punctuation are passed over, and the first word left is taken whole: "deploy, now" gives
  // "deploy," with its comma. "/review" has no other word to fall back on and gives "".
  std::vector<std::pair<std::string, std::string>> rows = {
      {"explore", "explore"},
      {"  explore [\U0001F9EC subagent] ", "explore"},
      {"[\U0001F9EC subagent] explore", "explore"},
      {"[\U0001F9EC subagent]", ""},
      {"/review", ""},
      {"", ""},
      {"deploy, now", "deploy,"},
      {"- [x] my-skill", "my-skill"},
      {"[unclosed explore", "explore"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(detail::cleanSkillName(in), want) << in;
}

// The rows follow the checks: decoding, name, lookup, options, then the task. The row with both
// ids names the inline skill deploy, which may have neither, so its error shows that the clash
// between ids is reported before the kind of skill.
TEST_F(SkillTools, RunSkillChecksInOrder) {
  Recorder rec;
  tool::ToolPtr run = NewRunSkillTool(store(), rec.Runner(), nullptr);
  tool::ToolPtr bare = NewRunSkillTool(store(), nullptr, nullptr);
  std::vector<std::pair<std::string, std::string>> rows = {
      {"[1]", "invalid args: json: cannot unmarshal array into a value of type object"},
      {R"({"name":" [🧬 subagent] "})",
       "run_skill requires a 'name' argument (got \" [🧬 subagent] \", which is just a marker/tag)"},
      {R"({"name":"nope"})",
       "unknown skill \"nope\" — available: deploy, explore, helper, init, install-capability, "
       "research, review, security-review, test"},
      {R"({"name":"deploy","continue_from":"sa_1","fork_from":"sa_2"})",
       "run_skill: continue_from and fork_from are mutually exclusive; pass only continue_from"},
      {R"({"name":"deploy","fork_from":"sa_2"})",
       "run_skill: subagent continuation is only valid for runAs=subagent skills"},
      {R"({"name":"helper","arguments":"   "})",
       "run_skill: skill \"helper\" is a subagent and requires 'arguments' — the subagent has no other "
       "context, so "
       "describe the concrete task"},
  };
  for (const auto& [args, want] : rows) EXPECT_EQ(errText(run->Execute(ctx, args)), want) << args;
  // Only the start is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(strings::HasPrefix(errText(run->Execute(ctx, "{")), "invalid args: json: parse error"));
  EXPECT_EQ(
      errText(bare->Execute(ctx, R"({"name":"helper","arguments":"go"})")),
      "run_skill: skill \"helper\" is runAs=subagent but no subagent runner is configured in this session");
  // No refused call may reach the runner; this also makes the count of 1 below belong to the next
  // call alone.
  EXPECT_TRUE(rec.calls.empty());

  // The marker after the name is cleaned away, and the task and the id arrive trimmed: " sa_9 "
  // becomes "sa_9".
  auto r = run->Execute(
      ctx, R"({"name":"helper [🧬 subagent]","arguments":" the task ","continue_from":" sa_9 "})");
  EXPECT_EQ(r.text, "final answer");
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].task, "the task");
  EXPECT_EQ(rec.calls[0].opts, (SubagentRunOptions{"sa_9", ""}));

  // An inline skill returns its pinned text instead of the runner's answer, with the trimmed
  // arguments placed inside the pin, just before the closing tag.
  auto inline_run = run->Execute(ctx, R"({"name":"deploy","arguments":" now "})");
  EXPECT_TRUE(
      strings::HasPrefix(inline_run.text, "<skill-pin name=\"deploy\">\n# Skill: deploy\n> Ship it\n"));
  EXPECT_TRUE(strings::HasSuffix(inline_run.text, "\n\nArguments: now\n</skill-pin>"));
}

// A returned error keeps its text with no tool name in front, and a thrown exception becomes an
// error carrying its what() text instead of leaving Execute.
TEST_F(SkillTools, RunnerFailuresPassThrough) {
  SubagentRunner failing = [](const Context&, const Skill&, std::string_view,
                              const SubagentRunOptions&) -> Result<std::string> {
    return Fail(Error::New("model unreachable"));
  };
  SubagentRunner throwing = [](const Context&, const Skill&, std::string_view,
                               const SubagentRunOptions&) -> Result<std::string> {
    throw std::runtime_error("runner blew up");
  };
  const std::string args = R"({"name":"helper","arguments":"x"})";
  EXPECT_EQ(errText(NewRunSkillTool(store(), failing, nullptr)->Execute(ctx, args)), "model unreachable");
  EXPECT_EQ(errText(NewReadOnlySkillTool(store(), throwing, nullptr)->Execute(ctx, args)), "runner blew up");
}

TEST_F(SkillTools, ReadOnlyAndReadSkill) {
  Recorder rec;
  tool::ToolPtr ro = NewReadOnlySkillTool(store(), rec.Runner(), nullptr);
  tool::ToolPtr ro_bare = NewReadOnlySkillTool(store(), nullptr, nullptr);
  tool::ToolPtr rd = NewReadSkillTool(store());
  EXPECT_TRUE(ro->ReadOnly());
  EXPECT_EQ(tool::ClassifyPlanMode(*ro), tool::PlanModeClass::kSafe);
  EXPECT_TRUE(rd->ReadOnly());

  EXPECT_EQ(errText(ro->Execute(ctx, R"({"name":""})")),
            "read_only_skill requires a 'name' argument (got \"\", which is just a marker/tag)");
  EXPECT_EQ(
      errText(ro_bare->Execute(ctx, R"({"name":"helper","arguments":"x"})")),
      "read_only_skill: skill \"helper\" is runAs=subagent but no read-only subagent runner is configured in "
      "this session");
  EXPECT_EQ(
      errText(ro->Execute(ctx, R"({"name":"helper"})")),
      "read_only_skill: skill \"helper\" is a subagent and requires 'arguments' — the subagent has no other "
      "context, so describe the concrete read-only task");
  // The read-only tool drops continue_from rather than refusing it: the call succeeds and the
  // runner sees default options.
  EXPECT_EQ(ro->Execute(ctx, R"({"name":"helper","arguments":"q","continue_from":"sa_1"})").text,
            "final answer");
  EXPECT_EQ(rec.calls.at(0).opts, SubagentRunOptions{});

  EXPECT_EQ(errText(rd->Execute(ctx, R"({"name":"/review"})")),
            "read_skill requires a 'name' argument (got \"/review\", which is just a marker/tag)");
  EXPECT_EQ(errText(rd->Execute(ctx, R"({"name":"security-review"})")),
            "read_skill: skill \"security-review\" is a subagent and must be executed, not read — use "
            "run_skill (or "
            "the dedicated security-review tool)");
  // With no arguments to append, running an inline skill and reading it give the same text.
  EXPECT_EQ(rd->Execute(ctx, R"({"name":"deploy"})").text, ro->Execute(ctx, R"({"name":"deploy"})").text);
}

TEST_F(SkillTools, AttributionAndProfiles) {
  auto run = NewRunSkillTool(store(), nullptr, nullptr);
  // These pointers lead into the tool itself, so run has to stay alive as long as they are used.
  const auto* attr = tool::As<tool::UsageAttributor>(*run);
  const auto* prof = tool::As<agent::ProfileResolver>(*run);
  ASSERT_TRUE(attr && prof);
  EXPECT_EQ(attr->UsageAttribution(R"({"name":"deploy"})"), (tool::UsageAttribution{"skill", "deploy"}));
  // An unknown skill or undecodable arguments give an empty attribution, not an error.
  EXPECT_EQ(attr->UsageAttribution(R"({"name":"nope"})"), tool::UsageAttribution{});
  EXPECT_EQ(attr->UsageAttribution("not json"), tool::UsageAttribution{});
  EXPECT_FALSE(prof->ResolveProfile(R"({"name":"deploy"})"));  // inline, although it names a model
  auto p = prof->ResolveProfile(R"({"name":"helper"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model, "m1");
  EXPECT_EQ(p->effort, "high");

  // A resolver's answer wins over the skill's own header: helper names m1, yet the profile says
  // "configured-helper".
  auto resolved = NewRunSkillTool(store(), nullptr, [](const Skill& s) -> std::optional<event::Profile> {
    return event::Profile{"configured-" + s.name, ""};
  });
  EXPECT_EQ(tool::As<agent::ProfileResolver>(*resolved)->ResolveProfile(R"({"name":"helper"})")->model,
            "configured-helper");
  // A dedicated tool is tied to its skill, so attribution works even with "{}", which names none.
  auto explore = BuiltinSubagentTools(store(), nullptr)[0];
  EXPECT_EQ(tool::As<tool::UsageAttributor>(*explore)->UsageAttribution("{}"),
            (tool::UsageAttribution{"skill", "explore"}));
  EXPECT_FALSE(tool::As<agent::ProfileResolver>(*explore)->ResolveProfile("{}"));
}

TEST_F(SkillTools, DedicatedTools) {
  Recorder rec;
  Options o = t.Opts();
  // With review disabled its tool is left out and the later one moves up, so security_review sits
  // at index 2 rather than 3.
  o.disabled_names = {"review"};
  std::vector<tool::ToolPtr> tools = BuiltinSubagentTools(store(o), rec.Runner());
  std::vector<std::string> made;
  for (const auto& d : tools) made.push_back(d->Name());
  EXPECT_EQ(made, (std::vector<std::string>{"explore", "research", "security_review"}));

  tool::ToolPtr sec = tools[2];
  auto schema = ParseJson(sec->Schema());
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], Json::array({"task"}));
  EXPECT_EQ(errText(sec->Execute(ctx, R"({"task":"  "})")),
            "security_review requires a non-empty 'task' argument — describe the concrete question");
  EXPECT_EQ(errText(sec->Execute(ctx, R"({"task":"full","continue_from":"a","fork_from":"b"})")),
            "security_review: continue_from and fork_from are mutually exclusive; pass only continue_from");
  // The tool name has an underscore, but the runner is handed the skill under its hyphenated name.
  // The two refused calls above left no record, so this one is at index 0.
  EXPECT_EQ(sec->Execute(ctx, R"({"task":" full ","fork_from":" sa_3 "})").text, "final answer");
  EXPECT_EQ(rec.calls.at(0).skill, "security-review");
  EXPECT_EQ(rec.calls.at(0).task, "full");
  EXPECT_EQ(rec.calls.at(0).opts, (SubagentRunOptions{"", "sa_3"}));
  EXPECT_EQ(errText(BuiltinSubagentTools(store(), nullptr)[0]->Execute(ctx, R"({"task":"q"})")),
            "explore: no subagent runner is configured in this session");

  // A discovered inline "explore" replaces the built-in.
  Scratch::Write(t.Work() + "/.kestrune/skills/explore.md", testing::Skill("my inline explore"));
  // The store and the tools are built after explore.md is written. The dedicated tool is still
  // made for the inline skill, but refuses to run it and points to run_skill.
  auto explore = BuiltinSubagentTools(store(), rec.Runner())[0];
  EXPECT_EQ(errText(explore->Execute(ctx, R"({"task":"q"})")),
            "explore: skill \"explore\" is overridden as inline; invoke it via run_skill instead");
  EXPECT_TRUE(strings::Contains(
      NewRunSkillTool(store(), nullptr, nullptr)->Execute(ctx, R"({"name":"explore"})").text,
      "> my inline explore"));
  // A tool whose skill disappeared after it was made.
  Options none = t.Opts();
  // Without built-ins only the workspace's own files count: explore.md from above and the new
  // research.md, which makes two tools with research at index 1.
  none.disable_builtins = true;
  Scratch::Write(t.Work() + "/.kestrune/skills/research.md", testing::Skill("sub", "runAs: subagent\n"));
  std::vector<tool::ToolPtr> own = BuiltinSubagentTools(store(none), rec.Runner());
  ASSERT_EQ(own.size(), 2u);
  // The file goes after the tool was made and before it is called, which shows that the skill is
  // looked up at each call and not kept from construction.
  fs::remove(t.Work() + "/.kestrune/skills/research.md");
  EXPECT_EQ(errText(own[1]->Execute(ctx, R"({"task":"q"})")),
            "research: built-in skill \"research\" is not registered");
}

}  // namespace
}  // namespace kestrune::skill
