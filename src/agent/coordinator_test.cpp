/*
 * Drives the coordinator with scripted providers, then checks what reached the sink and what each
 * session holds. The fixture wires a planner, a real turn engine as executor and the coordinator
 * to one recording sink, so events from both stages appear in a single sequence. The tests cover
 * the skipped, planned, no-op and failed paths, a planner with tools, and the text helpers for
 * no-op detection and tool lists.
 */
#include "agent/coordinator.h"

#include <gtest/gtest.h>

#include "agent/transcript/handoff.h"
#include "agent/turn_test_util.h"

namespace kestrune::agent {
namespace {

using namespace testing;  // NOLINT: the test doubles
using Chunks = std::vector<provider::Chunk>;

// The name appears in the phase text, which lets a test tell which provider a phase belongs to.
class NamedProvider : public RoundsProvider {
 public:
  NamedProvider(std::string name, std::vector<Chunks> replies)
      : RoundsProvider(std::move(replies)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string name_;
};

// Each reply list holds one entry per model round, so an empty list suits a provider that should
// not be called. Both sessions start with a system prompt, which puts the first user message at
// index 1.
struct CoordFixture {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<NamedProvider> planner;
  std::shared_ptr<NamedProvider> exec_prov;
  std::shared_ptr<tool::Registry> exec_tools = std::make_shared<tool::Registry>();
  TurnEnginePtr executor;
  std::shared_ptr<Coordinator> coord;

  CoordFixture(std::vector<Chunks> plan_replies, std::vector<Chunks> exec_replies,
               PlanDecision decide = nullptr, std::shared_ptr<tool::Registry> planner_tools = nullptr) {
    planner = std::make_shared<NamedProvider>("planner-model", std::move(plan_replies));
    exec_prov = std::make_shared<NamedProvider>("exec-model", std::move(exec_replies));
    AgentOptions opts;
    opts.gate = AllowAllGate();
    executor = NewTurnEngine(exec_prov, exec_tools, NewSession("exec sys"), sink, opts);
    // The null pricing leaves the usage events unpriced, and a null planner_tools selects the
    // streaming planner.
    coord = NewCoordinator(planner, NewSession("plan sys"), nullptr, std::move(planner_tools), executor, sink,
                           std::move(decide), 0, opts);
  }
  // Joins text and source, so one comparison checks the wording, the label and the order of the
  // phases.
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (auto& e : sink->of(event::Kind::kPhase)) out.push_back(e.text + "/" + e.source);
    return out;
  }
};

TEST(Coordinator, PlanDecisionSkipsPlanning) {
  CoordFixture f({}, {{TextChunk("did it")}}, [](std::string_view) { return false; });
  EXPECT_FALSE(f.coord->Run(Context(), "raw request"));
  EXPECT_EQ(f.Phases(), std::vector<std::string>{"exec-model · executing/executor"});
  EXPECT_EQ(f.planner->calls(), 0u);
  // The executor sees the request unchanged, with no hand-off wrapped around it.
  EXPECT_EQ(f.executor->Session()->Snapshot()[1].content, "raw request");
}

TEST(Coordinator, PlansThenHandsOff) {
  // The plan comes in two text chunks, which must be joined to "1. edit a.go" before the hand-off
  // is built.
  CoordFixture f({{TextChunk("1. edit "), TextChunk("a.go"), UsageChunk(5, 5, 0, 5)}}, {{TextChunk("done")}});
  f.exec_tools->Add(std::make_shared<FuncTool>("read_file", true));
  EXPECT_FALSE(f.coord->Run(Context(), "change a.go"));
  EXPECT_EQ(f.Phases(), (std::vector<std::string>{"planner-model · planning/planner",
                                                  "exec-model · executing/executor"}));
  std::string handoff = f.executor->Session()->Snapshot()[1].content;
  auto parsed = parseExecutorHandoff(handoff);
  ASSERT_TRUE(parsed.found);
  EXPECT_EQ(parsed.task, "change a.go");
  EXPECT_EQ(parsed.plan, "1. edit a.go");
  EXPECT_NE(
      handoff.find("- The executor request includes the full tool schema (1 tools). Tool names include: "
                   "read_file."),
      std::string::npos);
  EXPECT_TRUE(f.executor->executorHandoffGuard());
  // The plan streamed through the coordinator's own events.
  auto texts = f.sink->of(event::Kind::kText);
  EXPECT_EQ(texts[0].source, "planner");
  auto usage = f.sink->of(event::Kind::kUsage);
  EXPECT_EQ(usage[0].usage_source, "planner");
  // The planner session keeps the exchange for the next turn.
  auto planned = f.coord->plannerSession()->Snapshot();
  // System prompt, user request and plan; the reset below leaves just the system prompt.
  ASSERT_EQ(planned.size(), 3u);
  EXPECT_EQ(planned[2].content, "1. edit a.go");
  f.coord->ResetPlannerSession();
  EXPECT_EQ(f.coord->plannerSession()->Snapshot().size(), 1u);
}

// Checks the classifier on its own first, then a whole turn that ends on a no-op plan.
TEST(Coordinator, NoOpPlans) {
  struct Case {
    std::string plan;
    bool no_op;
  } cases[] = {
      {"No Changes Needed.", true},
      {"Nothing to do here", true},
      {"无需修改。", true},
      {"No changes needed, but add tests for the parser", false},
      {"This is not no changes needed: fix the bug", false},
      {"I checked: not nothing to do", false},
      {"", false},
      {"Rewrite the loop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNoOpPlan(c.plan), c.no_op) << c.plan;

  CoordFixture f({{TextChunk("No changes needed.")}}, {});
  EXPECT_FALSE(f.coord->Run(Context(), "is it fine?"));
  EXPECT_EQ(f.exec_prov->calls(), 0u);
  auto messages = f.executor->Session()->Snapshot();
  ASSERT_EQ(messages.size(), 3u);
  // The executor's session records the user's question itself, since no hand-off is built for a
  // no-op plan.
  EXPECT_EQ(messages[1].content, "is it fine?");
  EXPECT_EQ(messages[2].content, "No changes needed.");
  // The text was already streamed once with the planner source; the last text event is the
  // coordinator's repeat of the whole plan as the answer.
  EXPECT_EQ(f.sink->of(event::Kind::kText).back().text, "No changes needed.");
}

TEST(Coordinator, PlannerFailure) {
  // The text before the error must not be taken for a plan: the executor is not called, and the
  // planner session ends on the user message.
  CoordFixture f({{TextChunk("partial"), ErrorChunk(Error::New("overloaded"))}}, {});
  Error err = f.coord->Run(Context(), "task");
  EXPECT_EQ(err.Text(), "planner: overloaded");
  EXPECT_EQ(f.exec_prov->calls(), 0u);
  auto planned = f.coord->plannerSession()->Snapshot();
  EXPECT_EQ(planned.back().role, "user");  // the unanswered request stays
}

TEST(Coordinator, PlannerAgentWithTools) {
  auto planner_tools = std::make_shared<tool::Registry>();
  planner_tools->Add(std::make_shared<FuncTool>("read_file", true));
  // The planner needs two rounds here, first a tool call and then the plan. The plan must come
  // from the later assistant message.
  CoordFixture f({{Call("p1", "read_file")}, {TextChunk("1. change b.go")}}, {{TextChunk("ok")}}, nullptr,
                 planner_tools);
  EXPECT_FALSE(f.coord->Run(Context(), "change b"));
  // The planner agent's events carry the planner source; its turn_started does not reach the sink.
  EXPECT_EQ(f.sink->of(event::Kind::kTurnStarted).size(), 2u);  // the coordinator's and the executor's
  auto dispatch = f.sink->of(event::Kind::kToolDispatch);
  ASSERT_FALSE(dispatch.empty());
  EXPECT_EQ(dispatch[0].source, "planner");
  EXPECT_EQ(parseExecutorHandoff(f.executor->Session()->Snapshot()[1].content).plan, "1. change b.go");

  // No round gives usable plan text, since the only text is blank. The check covers just the
  // prefix, because Run adds it to any planning error, whether from the agent's run or from the
  // search for a plan.
  CoordFixture empty({{Call("p1", "read_file")}, {TextChunk("   ")}, {}, {}}, {}, nullptr, planner_tools);
  Error err = empty.coord->Run(Context(), "change b");
  EXPECT_TRUE(strings::HasPrefix(err.Text(), "planner: ")) << err.Text();
}

TEST(Coordinator, ToolSummary) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back(Sprintf("t%02d", i));
  EXPECT_EQ(boundedToolNames({}, 3), "(none)");
  // The limit of 0 is raised to 1, so one name is shown and one is counted as left out.
  EXPECT_EQ(boundedToolNames({"a", "b"}, 0), "a, ... +1 more");
  EXPECT_EQ(boundedToolNames({"a", "b"}, 2), "a, b");

  CoordFixture f({}, {});
  // With 27 plain and 3 MCP tools, the full list passes its limit of 24 by 6, hence "+6 more". The
  // MCP list stays under its limit of 16 and is given in full.
  for (int i = 0; i < 27; ++i) f.exec_tools->Add(std::make_shared<FuncTool>(Sprintf("t%02d", i), true));
  for (int i = 0; i < 3; ++i) f.exec_tools->Add(std::make_shared<FuncTool>(Sprintf("mcp__s__m%d", i), true));
  std::string summary = executorToolHandoffContext(f.executor.get());
  EXPECT_NE(summary.find("(30 tools)"), std::string::npos);
  EXPECT_NE(summary.find(", ... +6 more."), std::string::npos);
  EXPECT_NE(
      summary.find("\n- MCP tools are already registered for the executor in this request (3 MCP tools). MCP "
                   "tool names include: mcp__s__m0, mcp__s__m1, mcp__s__m2."),
      std::string::npos);
  EXPECT_EQ(executorToolHandoffContext(nullptr), "");
}

}  // namespace
}  // namespace kestrune::agent
