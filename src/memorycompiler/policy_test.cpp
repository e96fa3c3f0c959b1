/*
 * Covers the feedback loop around a turn: choosing a policy, correcting drift, analysing a
 * finished trace, and proposing, merging and judging mutations. States and traces are built by
 * hand so that their values sit right next to a threshold, usually with one case on each side.
 * Time is passed in explicitly, which makes ages and cool-downs reproducible.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "memorycompiler/analysis.h"
#include "memorycompiler/drift.h"
#include "memorycompiler/mutations.h"
#include "memorycompiler/policy.h"

namespace kestrune::memorycompiler::detail {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A learning with one good pattern and no trouble counts towards stability and adds one entry to
// the strategy sequence.
SystemLearning good(std::string pattern) {
  SystemLearning l;
  l.good_patterns = {std::move(pattern)};
  return l;
}

State withLearnings(std::vector<SystemLearning> learnings) {
  State s;
  s.learnings = std::move(learnings);
  return s;
}

// Runs one history per row of the policy table, plus near misses that must land in a neighbouring
// row.
TEST(ControlPolicy, EquilibriumTable) {
  SystemLearning variation;
  variation.causal_findings = {"IR execution semantic variation: x"};
  SystemLearning drift_finding;
  drift_finding.causal_findings = {"IR execution semantic drift: x"};
  SystemLearning bad;
  bad.bad_strategies = {"general"};
  DriftReport stale;
  stale.stale_memory_nodes = {"n1"};
  // Five identical successes are the plain stable case: with one distinct strategy they cannot
  // count as oscillating.
  std::vector<SystemLearning> clean(5, good("a"));

  // The cool-down is 30 minutes divided by the gain, in both units. For 1.15 that is 1565217391304
  // ns after the fraction is dropped, and 1565217 ms. The "oscillating" history consists of clean
  // successes and would also pass as stable, so it pins down which test goes first; "stable but
  // drifting" shows that a single stale node outweighs five successes.
  struct Case {
    std::string name;
    State state;
    DriftReport drift;
    std::string mode, equilibrium;
    int64_t percent;
    double gain;
    int64_t cooldown_ms;
    std::chrono::nanoseconds cooldown;
  } cases[] = {
      {"empty", State{}, {}, "balanced", "steady", 10, 1, 1'800'000, minutes(30)},
      {"oscillating", withLearnings({good("a"), good("b"), good("a"), good("c"), good("b"), good("c")}), {},
       "stabilize", "oscillating", 3, 0.5, 3'600'000, minutes(60)},
      {"soft shift", withLearnings({variation, variation, variation}), {}, "stabilize", "semantic_shift", 3, 0.6,
       3'000'000, minutes(50)},
      {"hard shift", withLearnings({drift_finding, drift_finding}), {}, "stabilize", "semantic_shift", 3, 0.6,
       3'000'000, minutes(50)},
      {"unstable", withLearnings({bad}), {}, "dampen", "unstable", 3, 0.7, 2'571'428,
       std::chrono::nanoseconds(2'571'428'571'428)},
      {"stable", withLearnings(clean), {}, "explore", "stable", 12, 1.15, 1'565'217,
       std::chrono::nanoseconds(1'565'217'391'304)},
      {"stable but drifting", withLearnings(clean), stale, "dampen", "unstable", 3, 0.7, 2'571'428,
       std::chrono::nanoseconds(2'571'428'571'428)},
      {"two clean only", withLearnings({good("a"), good("a")}), {}, "balanced", "steady", 10, 1, 1'800'000,
       minutes(30)},
      {"not oscillating", withLearnings({good("a"), good("a"), good("b"), good("b"), good("c"), good("c")}), {},
       "explore", "stable", 12, 1.15, 1'565'217, std::chrono::nanoseconds(1'565'217'391'304)},
  };
  for (const Case& c : cases) {
    controlPolicy p = controlPolicyForState(c.state, c.drift);
    EXPECT_EQ(p.mode, c.mode) << c.name;
    EXPECT_EQ(p.equilibrium_state, c.equilibrium) << c.name;
    EXPECT_EQ(p.exploration_rate_percent, c.percent) << c.name;
    // Compared exactly, so rounding the gain must leave the table's values unchanged.
    EXPECT_EQ(p.gain, c.gain) << c.name;
    EXPECT_EQ(p.mutation_cooldown_ms, c.cooldown_ms) << c.name;
    EXPECT_EQ(p.mutation_cooldown, c.cooldown) << c.name;
    EXPECT_EQ(p.control_graph_entropy, 0.7);
    EXPECT_EQ(p.control_signals, p.equilibrium_actions) << c.name;
  }
  EXPECT_EQ(semanticShiftSignals(withLearnings({variation, variation, variation})),
            (std::vector<std::string>{"soft semantic variations accumulated across recent turns: 3"}));
  // Two soft variations stay below the threshold; the third one above raises the signal, and the
  // count appears in its text.
  EXPECT_TRUE(semanticShiftSignals(withLearnings({variation, variation})).empty());
  // The steady row has no action, so the list stays empty instead of holding a blank entry.
  EXPECT_TRUE(controlPolicyForState(State{}, {}).equilibrium_actions.empty());
}

// Medium signal by default, so a test can tell a node demoted to NOISE from one left alone.
MemoryNode nodeAt(std::string id, double confidence, Time ts, std::string content = "fact") {
  MemoryNode n;
  n.id = std::move(id);
  n.type = "fact";
  n.content = std::move(content);
  n.confidence = confidence;
  n.timestamp = ts;
  n.quality = "MEDIUM_SIGNAL";
  return n;
}

TEST(DriftControl, Thresholds) {
  Time now = Time::Date(2026, 6, 1, 0, 0, 0, 0);
  State s;
  // Usage is the sum of successes and failures: four samples pass, while 3 + 2 = 5 marks the
  // strategy as overused.
  s.strategies = {Strategy{.id = "four", .successes = 4}, Strategy{.id = "five", .successes = 3, .failures = 2}};
  // At 400 days and 0.1 confidence this node would be far below the limit; the lock alone keeps
  // it.
  MemoryNode locked = nodeAt("locked", 0.1, now.Add(-hours(24 * 400)));
  locked.truth_locked = true;
  // Just as old and weak as the locked node, but its label is already CORRUPTED, which must
  // survive and not be replaced by NOISE.
  MemoryNode corrupted = nodeAt("corrupted", 0.1, now.Add(-hours(24 * 400)));
  corrupted.quality = "CORRUPTED";
  // Each pair straddles a decayed confidence of 0.2, losing a factor of 0.95 per full week. After
  // 112 days 0.45 has fallen to about 0.198, but after 111 days only to about 0.208. Likewise 0.95
  // reaches about 0.194 after 31 weeks and 0.204 after 30.
  s.nodes = {nodeAt("d112", 0.45, now.Add(-hours(24 * 112))), nodeAt("d111", 0.45, now.Add(-hours(24 * 111))),
             nodeAt("w31", 0.95, now.Add(-hours(24 * 7 * 31))), nodeAt("w30", 0.95, now.Add(-hours(24 * 7 * 30))),
             locked, corrupted};
  DriftResult got = applyDriftControl(now, "t1", s);
  EXPECT_EQ(got.report.overused_strategies, (std::vector<std::string>{"five"}));
  // The corrupted node is missing here as well: it is neither relabelled nor reported as stale.
  EXPECT_EQ(got.report.stale_memory_nodes, (std::vector<std::string>{"d112", "w31"}));
  EXPECT_EQ(got.state.nodes[0].quality, "NOISE");
  EXPECT_EQ(got.state.nodes[1].quality, "MEDIUM_SIGNAL");
  EXPECT_EQ(got.state.nodes[4].quality, "MEDIUM_SIGNAL");
  EXPECT_EQ(got.state.nodes[5].quality, "CORRUPTED");
  EXPECT_EQ(got.report.trace_id, "t1");
  // Notes about stale memory come before those about overused strategies, although the report is
  // filled for both.
  EXPECT_EQ(driftRiskNotes(got.report),
            (std::vector<std::string>{"drift control: ignore stale memory d112", "drift control: ignore stale memory w31",
                                      "drift control: reduce overused strategy five"}));
  DriftResult quiet = applyDriftControl(now, "", State{});
  EXPECT_TRUE(driftRiskNotes(quiet.report).empty());
  EXPECT_EQ(quiet.state.strategies.size(), 5u);  // the built-ins are ensured
}

// Two facts contradict when the same subject succeeded in one and failed in the other. Different
// subjects, two failures, or a missing subject do not count, and extra spaces around the words
// make no difference.
TEST(DriftControl, Conflicts) {
  Time now = Time::Date(2026, 6, 1, 0, 0, 0, 0);
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {{"bash succeeded", "bash failed: exit 1", true},
               {"bash succeeded", "grep failed: exit 1", false},
               {"bash failed: a", "bash failed: b", false},
               {" failed: x", "succeeded", false},
               {"  bash succeeded ", "bash  failed:x", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(factsContradict(nodeAt("1", 1, now, c.a), nodeAt("2", 1, now, c.b)), c.want) << c.a << " / " << c.b;
  }
  std::vector<MemoryNode> many;
  // Six successes against six failures of one tool make every mixed pair contradict, which exceeds
  // both limits tested below.
  for (int i = 0; i < 6; ++i) {
    many.push_back(nodeAt("ok" + std::to_string(i), 1, now, "bash succeeded"));
    many.push_back(nodeAt("no" + std::to_string(i), 1, now, "bash failed: x"));
  }
  MemoryConflicts conflicts = detectMemoryConflicts(many);  // 36 contradicting pairs
  EXPECT_EQ(conflicts.conflicts.size(), 25u);
  EXPECT_EQ(conflicts.edges.size(), 25u);
  State s;
  s.nodes = many;
  DriftResult got = applyDriftControl(now, "", s);
  // The report keeps ten conflicts in sorted order, while the state still receives all 25 edges,
  // so the two limits are separate.
  EXPECT_EQ(got.report.conflicting_facts.size(), 10u);
  EXPECT_TRUE(std::is_sorted(got.report.conflicting_facts.begin(), got.report.conflicting_facts.end()));
  EXPECT_EQ(got.state.edges.size(), 25u);
}

// Sets the tool call count from the records, so a trace is consistent unless a test overrides the
// cost afterwards.
ExecutionTrace traceWith(std::string id, std::string outcome, std::vector<ToolRecord> tools = {}) {
  ExecutionTrace t;
  t.id = std::move(id);
  t.outcome = std::move(outcome);
  t.tool_results = std::move(tools);
  t.cost.tool_calls = static_cast<int64_t>(t.tool_results.size());
  return t;
}

TEST(TraceAnalysis, RepeatedErrorsFailuresAndPlanShape) {
  Time now = Time::Date(2026, 6, 1, 0, 0, 0, 0);
  // The error has two lines, and the expected texts below contain only the first.
  ToolRecord fail{.name = "bash", .error = "exit 1\nmore"};
  SystemLearning twice = analyzeTrace("s", traceWith("t", "partial_success", {fail, fail}), now);
  EXPECT_EQ(twice.bad_strategies, (std::vector<std::string>{"s"}));
  EXPECT_EQ(twice.memory_noise_patterns, (std::vector<std::string>{"bash repeated error: exit 1"}));
  EXPECT_EQ(twice.compiler_improvements,
            (std::vector<std::string>{"avoid repeating bash after repeated error: exit 1"}));
  // A third identical failure adds nothing: the repetition is reported once, not once per extra
  // occurrence.
  EXPECT_EQ(analyzeTrace("s", traceWith("t", "partial_success", {fail, fail, fail}), now), twice);
  ToolRecord other{.name = "bash", .error = "exit 2"};
  // The same tool failing with different messages is not a repetition, so nothing is learned.
  EXPECT_FALSE(hasLearning(analyzeTrace("s", traceWith("t", "partial_success", {fail, other}), now)));
  // A call blocked because of plan mode is not held against the strategy, even when the same error
  // occurs twice.
  ToolRecord plan{.name = "edit", .error = "BLOCKED: Plan mode is read-only", .blocked = true};
  EXPECT_FALSE(hasLearning(analyzeTrace("s", traceWith("t", "partial_success", {plan, plan}), now)));

  ExecutionTrace failed = traceWith("t", "failure");
  failed.memory_used = {"m1", "m2"};
  SystemLearning l = analyzeTrace("s", failed, now);
  // In a failed run every memory that was used gets its own finding. These are the texts
  // semanticShiftSignals counts as memory attribution.
  EXPECT_EQ(l.causal_findings, (std::vector<std::string>{"memory m1 participated in failed outcome",
                                                         "memory m2 participated in failed outcome"}));
  EXPECT_EQ(l.bad_strategies, (std::vector<std::string>{"s"}));
  // Two findings and one bad strategy still lead to a single proposal.
  std::vector<CompilerMutation> proposed = mutationsFromLearning(0.5, l, now);
  ASSERT_EQ(proposed.size(), 1u);
  EXPECT_EQ(proposed[0].target, "ir_builder");
  EXPECT_EQ(proposed[0].change, "add_constraint");

  // Nine calls for five steps are reported as exceeding the plan, eight are not. The outcome is a
  // success, so the remark does not depend on a failure.
  ExecutionTrace shape = traceWith("t", "success");
  shape.steps.resize(5);
  shape.cost.tool_calls = 9;
  EXPECT_EQ(analyzeTrace("s", shape, now).compiler_improvements,
            (std::vector<std::string>{"tool call count exceeded plan shape; prefer tighter execution steps"}));
  shape.cost.tool_calls = 8;
  EXPECT_TRUE(analyzeTrace("s", shape, now).compiler_improvements.empty());
}

// A mutation under test is judged on its second trial, by comparing the average trace score with
// its baseline.
TEST(Mutations, EvaluationThresholds) {
  Time now = Time::Date(2026, 6, 1, 0, 0, 0, 0);
  // Feeds both trials to a fresh mutation that differs only in its baseline. The scores are 0.7
  // and 0.5, so the average is 0.6 in either case and the baseline alone decides the verdict.
  auto judged = [&](double baseline) {
    CompilerMutation m{.target = "ir_builder", .change = "add_constraint", .reason = "r", .evidence_trace_ids = {"t0"},
                       .status = "testing", .baseline_score = baseline, .applied = true};
    ExecutionTrace first = traceWith("t1", "success");  // 0.7 + 0.2 x 0 = 0.7
    ExecutionTrace second = traceWith("t2", "partial_success");
    second.efficiency_score = 0.5;  // 0.4 + 0.1 = 0.5
    MutationEvaluations one = evaluateMutations({m}, first, now);
    // One trial is not enough for a verdict, even though 0.7 already meets either baseline.
    EXPECT_EQ(one.evaluations.at(0).decision, "testing");
    EXPECT_EQ(one.evaluations.at(0).trials, 1);
    EXPECT_TRUE(evaluateMutations(one.mutations, first, now).evaluations.empty());  // same trace: once
    ExecutionTrace proposer = traceWith("t0", "success");
    // The trace that proposed the mutation is listed in its evidence and may not serve as a trial
    // of it.
    EXPECT_TRUE(evaluateMutations(one.mutations, proposer, now).evaluations.empty());
    return evaluateMutations(one.mutations, second, now);
  };
  // An average equal to the baseline is enough for acceptance; the mutation stays applied.
  MutationEvaluations accepted = judged(0.6);
  EXPECT_EQ(accepted.mutations[0].status, "accepted");
  EXPECT_TRUE(accepted.mutations[0].applied);
  EXPECT_NEAR(accepted.evaluations[0].score, 0.6, 1e-12);
  MutationEvaluations rejected = judged(0.7);
  EXPECT_EQ(rejected.mutations[0].status, "rejected");
  // Rejection also withdraws the mutation: applied turns false, and buildIRWithPolicy no longer
  // derives a constraint from it.
  EXPECT_FALSE(rejected.mutations[0].applied);
  // Once a verdict is reached, further traces produce no evaluations.
  EXPECT_TRUE(evaluateMutations(rejected.mutations, traceWith("t3", "success"), now).evaluations.empty());
}

TEST(Mutations, MergeCooldownDuplicatesAndBound) {
  Time now = Time::Date(2026, 6, 1, 0, 0, 0, 0);
  controlPolicy policy = controlPolicyForState(State{}, {});  // 30 minutes
  SystemLearning l;
  l.trace_id = "t";
  l.compiler_improvements = {"first idea", "second idea"};  // both strategy_selector/add_constraint
  std::vector<CompilerMutation> merged = mergeMutationsWithPolicy({}, mutationsFromLearning(0.5, l, now), policy);
  // Both ideas share a target, a change and a timestamp, so the second falls within the cool-down
  // started by the first and is left out.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].reason, "first idea");

  CompilerMutation rejected = merged[0];
  rejected.status = "rejected";
  // A rejected mutation still blocks an identical proposal, so an idea that failed its trial does
  // not return at once.
  EXPECT_EQ(mergeMutationsWithPolicy({rejected}, {merged[0]}, policy).size(), 1u);  // duplicate key

  // At 31 minutes the 30-minute wait has just passed. Two ideas are proposed again, but the total
  // grows only from one to two.
  std::vector<CompilerMutation> later = mutationsFromLearning(0.5, l, now.Add(minutes(31)));
  EXPECT_EQ(mergeMutationsWithPolicy(merged, later, policy).size(), 2u);  // outside the cool-down
  CompilerMutation invalid = later[1];
  invalid.target = "nowhere";
  // A proposal with an unknown target is discarded, even when there is no history for it to clash
  // with.
  EXPECT_EQ(mergeMutationsWithPolicy({}, {invalid}, policy).size(), 0u);

  std::vector<CompilerMutation> full;
  for (int i = 0; i < 50; ++i) {
    full.push_back(CompilerMutation{.target = "scoring", .change = "change_decay", .reason = std::to_string(i),
                                    .status = "accepted"});
  }
  // The history holds at most 50 entries. Adding one to a full list drops the oldest, with reason
  // "0", so "1" moves to the front and the new entry stands at the end.
  std::vector<CompilerMutation> bounded = mergeMutationsWithPolicy(full, {merged[0]}, policy);
  ASSERT_EQ(bounded.size(), 50u);
  EXPECT_EQ(bounded.front().reason, "1");
  EXPECT_EQ(bounded.back().reason, "first idea");

  std::map<std::string, int64_t> counts;
  SystemLearning noisy;
  // Patterns are trimmed before counting, so " p " and "p" add up to 2 under one key, and the
  // empty one creates no entry. The map is updated in place.
  noisy.memory_noise_patterns = {" p ", "p", ""};
  updateNoisyRefs(counts, noisy);
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"p", 2}}));
}

}  // namespace
}  // namespace kestrune::memorycompiler::detail
