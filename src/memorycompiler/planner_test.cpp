/*
 * Checks planning end to end on small hand-built states, along with the confidence decay and
 * subgraph selection it rests on. The helpers build nodes around one fixed time, so ages and
 * decayed values are exact. Each planning test calls buildIRWithPolicy and inspects the returned
 * plan, which means that drift control, ranking and canonical ordering all take part in the
 * expected values.
 */
#include "memorycompiler/planner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "memorycompiler/graph.h"

namespace kestrune::memorycompiler::detail {
namespace {

using std::chrono::hours;

const Time kPlannerNow = Time::Date(2026, 6, 1, 0, 0, 0, 0);

// Defaults to a fresh high-signal node, which is enough to make it referable; tests override only
// the quality or timestamp they are about.
MemoryNode node(std::string id, double confidence, std::string quality = "HIGH_SIGNAL", Time ts = kPlannerNow) {
  MemoryNode n;
  n.id = std::move(id);
  n.type = "fact";
  n.content = "content of " + n.id;
  n.confidence = confidence;
  n.quality = std::move(quality);
  n.timestamp = ts;
  return n;
}

std::vector<std::string> ids(const std::vector<MemoryRef>& refs) {
  std::vector<std::string> out;
  for (const MemoryRef& r : refs) out.push_back(r.id);
  return out;
}

// Fifteen days cost two factors of 0.95: 0.25 x 0.9025 = 0.225625 and 0.21 x 0.9025 = 0.189525. A
// locked node keeps its value, a timestamp in the future does not raise it, and a
// default-constructed time leaves it unchanged.
TEST(Planner, DecayedConfidence) {
  struct Case {
    double confidence;
    Time ts;
    bool locked;
    double want;
  } cases[] = {{0.25, kPlannerNow.Add(-hours(24 * 15)), false, 0.225625},
               {0.21, kPlannerNow.Add(-hours(24 * 15)), false, 0.189525},
               {0.21, kPlannerNow.Add(-hours(24 * 15)), true, 0.21},
               {0.5, kPlannerNow.Add(hours(24 * 30)), false, 0.5},
               {0.5, Time{}, false, 0.5}};
  for (const Case& c : cases) {
    MemoryNode n = node("n", c.confidence, "MEDIUM_SIGNAL", c.ts);
    n.truth_locked = c.locked;
    EXPECT_NEAR(decayedConfidence(kPlannerNow, n), c.want, 1e-12) << c.confidence;
  }
  MemoryNode dropped = node("dropped", 0.21, "MEDIUM_SIGNAL", kPlannerNow.Add(-hours(24 * 15)));
  MemoryNode locked = dropped;
  locked.id = "locked";
  locked.truth_locked = true;
  // The unlocked node has decayed to 0.189525 and is dropped, while its locked twin stays at 0.21
  // and passes. The third is excluded for its NOISE label despite full confidence.
  std::vector<MemoryNode> usable = usableNodes({dropped, locked, node("noise", 1, "NOISE")}, kPlannerNow);
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(usable[0].id, "locked");
}

TEST(Planner, SubgraphCapsReferencesAndSkipsContradictions) {
  State s;
  // Confidence falls from 0.99 for n1 to 0.94 for n6, which puts n6 just behind the five strongest
  // nodes.
  for (int i = 1; i <= 6; ++i) s.nodes.push_back(node("n" + std::to_string(i), 1.0 - i * 0.01));
  s.nodes[5].constraint = Constraint{"avoid", "sixth constraint", "n6"};
  s.nodes.push_back(node("far", 0.3, "MEDIUM_SIGNAL"));
  s.nodes.back().constraint = Constraint{"avoid", "only through contradicts", "far"};
  s.edges = {{"n1", "n6", "supports"}, {"n2", "far", "contradicts"}};
  std::vector<MemoryNode> sub = usableSubgraphNodes(s.nodes, s.edges, kPlannerNow);
  ASSERT_EQ(sub.size(), 6u);  // the five seeds and n6; "far" is only reachable through "contradicts"
  PlannedIR planned = buildIRWithPolicy("goal", "goal", s, kPlannerNow);
  EXPECT_EQ(ids(planned.ir.memory_references), (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
  // n6 is in the subgraph but comes after the fifth reference, where collection ends, so its
  // constraint is missing from the plan too.
  EXPECT_TRUE(planned.ir.constraints.empty());
  // The count covers all six high-signal nodes in the state, not only the five that were
  // referenced; "far" is medium signal.
  EXPECT_EQ(planned.high_signal_nodes, 6);
}

TEST(Planner, RiskNotesConstraintsAndStrategies) {
  State s;
  // The two counts sit on either side of the threshold of 2, so only "twice" becomes a note. The
  // blank failed strategy below must likewise leave no trace.
  s.noisy_refs = {{"once", 1}, {"twice", 2}};
  s.execution_state.failed_strategies = {"old", " "};
  s.mutations = {CompilerMutation{.target = "noise_filter", .change = "quarantine_pattern", .reason = "quarantine it",
                                  .applied = true},
                 CompilerMutation{.target = "ir_builder", .change = "add_constraint", .reason = "not applied"}};
  // "weak" (1 of 3) ranks first through its preconditions but is never listed.
  s.strategies = {Strategy{.id = "weak", .preconditions = {"hello", "hell", "ello"}, .successes = 1, .failures = 2}};
  PlannedIR planned = buildIRWithPolicy("hello", "hello", s, kPlannerNow);
  const PlannerIR& ir = planned.ir;
  // The notes come back in canonical order: the one about "weak" is appended last during planning
  // yet stands first here.
  EXPECT_EQ(ir.risk_notes, (std::vector<std::string>{"avoid low-success strategy weak", "avoid previously failed strategy old",
                                                      "quarantined noisy memory pattern twice"}));
  // Only the applied mutation counts. Its change "quarantine_pattern" maps to "avoid", its reason
  // becomes the text and its target the source.
  EXPECT_EQ(ir.constraints, (std::vector<Constraint>{{"avoid", "quarantine it", "noise_filter"}}));
  std::vector<std::string> listed;
  for (const StrategyRef& r : ir.available_strategies) listed.push_back(r.id);
  // "weak" is skipped without costing a slot, so three strategies are still listed after it.
  EXPECT_EQ(listed, (std::vector<std::string>{"general", "bugfix-reproduce-first", "code-review"}));
  EXPECT_EQ(ir.strategy_selection->selected, "general");
  EXPECT_EQ(ir.execution_steps.size(), 3u);  // the general plan
}

TEST(Planner, FallbackAndDefaultPlans) {
  const std::string goal = "alpha beta gamma delta epsilon zeta";
  State s;
  // The active constraint gives the plan some content, which is what lets the later stages of
  // addSteps supply steps.
  s.execution_state.active_constraints = {{"avoid", "keep it small", "user"}};
  // "top" scores highest but has low success, so the plan-less "picked" is selected and
  // the fallback takes the plan of the best scorer.
  s.strategies = {
      Strategy{.id = "top", .preconditions = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"},
               .execution_plan = {{"top-step", "Do the top thing."}}, .failures = 2},
      Strategy{.id = "picked", .preconditions = {"alpha", "beta", "gamma"}}};
  PlannedIR planned = buildIRWithPolicy(goal, goal, s, kPlannerNow);
  ASSERT_EQ(planned.ir.strategy_selection->selected, "picked");
  EXPECT_EQ(planned.ir.execution_steps, (std::vector<Step>{{"top-step", "Do the top thing."}}));

  // Without "top" neither the selected strategy nor the best scorer offers any steps, so the
  // generic three-step plan is used.
  s.strategies.erase(s.strategies.begin());
  planned = buildIRWithPolicy(goal, goal, s, kPlannerNow);
  std::vector<std::string> step_ids;
  for (const Step& st : planned.ir.execution_steps) step_ids.push_back(st.id);
  EXPECT_EQ(step_ids, (std::vector<std::string>{"analyze", "execute", "validate"}));
}

TEST(Planner, Citations) {
  PlannerIR ir;
  // m1 is marked as evidence and yields no citation, leaving one reference, two constraints and
  // one risk note: four in total.
  ir.memory_references = {{"m1", "tool ran", "HIGH_SIGNAL", "evidence"}, {"m2", "a fact", "HIGH_SIGNAL", "reference"}};
  ir.constraints = {{"avoid", "do not", "src"}, {"must_use", "use it", ""}};
  ir.risk_notes = {"careful"};
  std::vector<provider::MemoryCitation> got = memoryCitationsForIR(ir);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (provider::MemoryCitation{"m2", "Memory v5", 0, 0, "reference: a fact (HIGH_SIGNAL)",
                                              "compiler_reference"}));
  EXPECT_EQ(got[1].note, "avoid: do not [src]");
  EXPECT_EQ(got[1].id, "src");
  // An empty source drops the bracketed suffix and leaves the citation id empty, but the
  // constraint is still cited.
  EXPECT_EQ(got[2].note, "must_use: use it");
  EXPECT_EQ(got[3], (provider::MemoryCitation{"", "Memory v5", 0, 0, "risk: careful", "risk_note"}));
  // Ten more notes make fourteen candidates, well past the limit of five.
  for (int i = 0; i < 10; ++i) ir.risk_notes.push_back("note " + std::to_string(i));
  EXPECT_EQ(memoryCitationsForIR(ir).size(), 5u);
}

}  // namespace
}  // namespace kestrune::memorycompiler::detail
