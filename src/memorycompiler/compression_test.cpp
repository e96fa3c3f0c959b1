/*
 * Checks how a turn's state, trace and learning are reduced to a compression report, both as whole
 * reports and piece by piece. The golden tests build inputs, pass them with a control policy
 * through buildCompressionReport and compare the JSON with stored files. The other tests call the
 * graph, dynamics, observer and layer functions directly, mostly through tables of inputs and
 * expected results placed on band edges and caps. Report histories run from oldest to newest, and
 * the expected results depend on that order. The tests share the fixed clock and a few small
 * builders but no mutable state, so they can run in any order.
 */
#include "memorycompiler/compression.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/env.h"
#include "fileutil/atomic_write.h"
#include "fileutil/test_util.h"
#include "memorycompiler/compression_graphs.h"
#include "memorycompiler/dynamics.h"
#include "memorycompiler/layer_collapse.h"
#include "memorycompiler/observer.h"

namespace kestrune::memorycompiler::detail {
namespace {

using std::chrono::hours;

// Ages, decay and golden output are measured against this fixed instant. Reading the real clock
// instead would change the expected numbers from one run to the next.
const Time kNow = Time::Date(2026, 6, 1, 12, 0, 0, 0);

// Compares the report's indented JSON with testdata/<name>; with
// KESTRUNE_UPDATE_GOLDEN=1 the file is written instead.
void expectGolden(const CompressionReport& report, const std::string& name) {
  // The final newline is part of the compared bytes, so a golden file edited by hand has to end
  // with one too.
  std::string got = *MarshalIndent(Json(report), "", "  ") + "\n";
  std::string path = std::string(KESTRUNE_TESTDATA) + "/" + name;
  // Only the exact value "1" switches to writing. In that mode nothing is compared, so the new
  // file has to be read through before it is kept.
  if (Getenv("KESTRUNE_UPDATE_GOLDEN").value_or("") == "1") {
    // An ASSERT inside a void helper leaves only the helper; the calling test still runs its
    // remaining checks.
    ASSERT_FALSE(fileutil::AtomicWriteFile(path, got, 0644));
    return;
  }
  EXPECT_EQ(got, fileutil::testing::ReadFileOrDie(path)) << name;
}

CausalEdge edge(std::string from, std::string to, std::string relation) {
  return {std::move(from), std::move(to), std::move(relation)};
}

TEST(CompressionReport, GoldenEmpty) {
  CompressionReport r = buildCompressionReport(kNow, State{}, ExecutionTrace{}, SystemLearning{},
                                               controlPolicyForState(State{}, {}));
  expectGolden(r, "report_empty.json");
  // With nothing to compress the ratio is 1, meaning no reduction, and not 0.
  EXPECT_EQ(r.compression_ratio, 1);
}

// A workspace a few turns in: an aged truth-locked tool result, a noise node, a
// decision, a contradiction, two earlier reports, and a turn with five relations.
struct Medium {
  State state;
  ExecutionTrace trace;
  SystemLearning learning;
};

// Builds the fixture by hand, without running a planner or an agent, so its fields have to be kept
// consistent with one another here. Changing a value can alter report_medium.json.
Medium medium() {
  Medium m;
  auto node = [](std::string id, std::string type, std::string quality, double confidence, Time ts, bool locked) {
    MemoryNode n;
    n.id = std::move(id);
    n.type = std::move(type);
    n.content = "content of " + n.id;
    n.quality = std::move(quality);
    n.confidence = confidence;
    n.timestamp = ts;
    n.truth_locked = locked;
    return n;
  };
  // The first node is 90 days old and truth-locked, so age and lock act on it together. The last
  // one has a blank id, which brings an unusable node into the golden report.
  m.state.nodes = {node("tool:old:0", "tool_result", "MEDIUM_SIGNAL", 0.85, kNow.Add(-hours(24 * 90)), true),
                   node("trace:old", "state", "HIGH_SIGNAL", 0.9, kNow.Add(-hours(24)), false),
                   node("decision:old", "decision", "MEDIUM_SIGNAL", 0.9, kNow.Add(-hours(24)), false),
                   node("noise:old:0", "state", "CORRUPTED", 0.9, kNow.Add(-hours(2)), false),
                   node(" ", "fact", "", 0.5, kNow, false)};
  // Three edges join nodes of this state. The fourth names ids that no node has and pads its
  // relation with spaces, so untidy input is covered as well.
  m.state.edges = {edge("decision:old", "trace:old", "derived_from"), edge("tool:old:0", "trace:old", "derived_from"),
                   edge("noise:old:0", "trace:old", "contradicts"), edge("a", "b", " supports ")};
  CompressionReport earlier;
  earlier.trace_id = "t-1";
  earlier.dynamics.over_regularized = true;
  earlier.observer_loop.temporal_variance.physical_latency_ms = 5000;
  earlier.observer_loop.shadow_observer.observation_only_signals = {"supported_outcome"};
  // The second report starts as a copy, so it keeps the shadow signal of the first. Trace id,
  // over-regularised flag and latency then differ, which gives the history a flip and a jump from
  // 5000 to 20000 ms.
  CompressionReport earlier2 = earlier;
  earlier2.trace_id = "t-2";
  earlier2.dynamics.over_regularized = false;
  earlier2.observer_loop.temporal_variance.physical_latency_ms = 20000;
  m.state.compression_reports = {earlier, earlier2};

  m.trace.id = "t-3";
  m.trace.goal = "fix the login bug";
  m.trace.outcome = "partial_success";
  m.trace.steps = {{"reproduce", "x"}, {"patch", "y"}};
  m.trace.failure_reason = "IR validation rejected inconsistent execution: memory references drifted from planner IR";
  // The same wording that validateIRExecution gives for a memory mismatch, repeated in the failure
  // reason above and the learning below. It is a literal, so rewording the finding there does not
  // update this fixture.
  m.trace.semantic_drift_hard = {"memory references drifted from planner IR"};
  m.trace.causal_edges = {edge("fact:1", "decision:t-3", "influenced"), edge("user", "decision:t-3", "constrained"),
                          edge("decision:t-3", "outcome:t-3", "selected_strategy:bugfix-reproduce-first"),
                          edge("tool:t-3:0", "outcome:t-3", "supported_outcome"),
                          edge("tool:t-3:1", "outcome:t-3", "weakened_outcome")};
  // One of the two results carries an error, in step with tool_calls = 2 and tool_errors = 1
  // below. Those counts are set by hand, so change them together with this list.
  m.trace.tool_results = {ToolRecord{.name = "bash"}, ToolRecord{.name = "bash", .error = "exit 1"}};
  m.trace.cost = CostMetrics{.estimated_input_tokens = 500, .estimated_compiled_tokens = 1500, .latency_ms = 15000,
                             .tool_calls = 2, .tool_errors = 1};
  m.learning.causal_findings = {"IR execution semantic drift: memory references drifted from planner IR"};
  m.learning.compiler_improvements = {"enforce IR execution contract: memory references drifted from planner IR"};
  return m;
}

TEST(CompressionReport, GoldenMedium) {
  Medium m = medium();
  // The policy comes from the same state that goes into the report; a policy from another state
  // would mix two histories in one golden file.
  controlPolicy policy = controlPolicyForState(m.state, {});
  CompressionReport r = buildCompressionReport(kNow, m.state, m.trace, m.learning, policy);
  expectGolden(r, "report_medium.json");
}

// Sixteen edges meet a limit of twelve: 1 explains_divergence, 12 supported_outcome and 3
// influenced. Four supported_outcome edges give way so that the rarer influenced relation is still
// represented.
TEST(CompressionReport, GoldenSixteenEdges) {
  ExecutionTrace trace;
  trace.id = "t-16";
  trace.causal_edges.push_back(edge("ir", "outcome:t-16", "explains_divergence"));
  for (int i = 0; i < 12; ++i) {
    // Numbering from 10 to 21 keeps the ids at two digits, so sorting them as text gives the same
    // order as sorting by number.
    trace.causal_edges.push_back(edge("tool:t-16:" + std::to_string(10 + i), "outcome:t-16", "supported_outcome"));
  }
  for (const char* id : {"m1", "m2", "m3"}) trace.causal_edges.push_back(edge(id, "decision:t-16", "influenced"));
  CompressionReport r =
      buildCompressionReport(kNow, State{}, trace, SystemLearning{}, controlPolicyForState(State{}, {}));
  EXPECT_EQ(r.causal_graph.retained_edges, 12);
  EXPECT_EQ(r.causal_graph.dropped_edges, 4);
  // The signals name a relation once, however many of its edges were kept; the count of 3 is
  // checked separately below.
  EXPECT_EQ(r.causal_graph.long_tail_signals, (std::vector<std::string>{"influenced"}));
  EXPECT_EQ(r.bias_correction.long_tail_retained, 3);
  std::vector<std::string> relations;
  for (const CausalEdge& e : r.causal_graph.anchor_edges) relations.push_back(e.relation);
  // Anchor edges come out by relation rank, with the long tail last: 1 + 8 + 3 = 12.
  std::vector<std::string> want = {"explains_divergence"};
  want.insert(want.end(), 8, "supported_outcome");
  want.insert(want.end(), 3, "influenced");
  EXPECT_EQ(relations, want);
  expectGolden(r, "report_sixteen_edges.json");
}

TEST(CompressionReport, CausalEdgeCounting) {
  // The two edges differ only in spaces around their ends, so they count as one edge for
  // retention. The totals and relation counts are taken before duplicates are removed, hence 2
  // seen, 1 retained and 1 dropped.
  CausalGraphCompression twice = compressCausalEdges({edge("a", "b", "influenced"), edge(" a", "b ", "influenced")}, 12);
  EXPECT_EQ(twice.total_edges, 2);
  EXPECT_EQ(twice.relation_counts, (Counts{{"influenced", 2}}));
  EXPECT_EQ(twice.retained_edges, 1);
  EXPECT_EQ(twice.dropped_edges, 1);
  // An edge with blank ends and a blank relation is still counted, under "unknown". The budget of
  // 0 then retains nothing.
  CausalGraphCompression blank = compressCausalEdges({edge(" ", "", "  ")}, 0);
  EXPECT_EQ(blank.relation_counts, (Counts{{"unknown", 1}}));
  EXPECT_EQ(blank.retained_edges, 0);

  // The long-tail limit by budget: n/4, at least 1, at most 3; none at 2 or below or
  // when every edge carries one relation.
  std::vector<CausalEdge> edges;
  for (int i = 0; i < 10; ++i) edges.push_back(edge("s" + std::to_string(i), "o", "supported_outcome"));
  for (int i = 0; i < 5; ++i) edges.push_back(edge("m" + std::to_string(i), "d", "influenced"));
  struct Case {
    int budget;
    int64_t long_tail;
  } cases[] = {{3, 1}, {8, 2}, {12, 0}, {2, 0}};  // at 12 both relations are anchored already
  // At budget 3, 3/4 is 0 in whole numbers and is raised to 1; at budget 8, 8/4 gives 2.
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int64_t>(compressCausalEdges(edges, c.budget).long_tail_edges.size()), c.long_tail)
        << c.budget;
  }
  // Cuts off the five influenced edges at the end, which leaves a single relation. Budget 3, which
  // gave one long-tail edge above, now gives none.
  edges.resize(10);
  EXPECT_TRUE(compressCausalEdges(edges, 3).long_tail_edges.empty());
}

// Appending returns a new history that the caller has to store. A second report for a known trace
// id is ignored and does not replace the first, so the ratio stays 0.5 and not 0.9.
TEST(CompressionReport, AppendKeepsFirstOfATraceAndThirty) {
  std::vector<CompressionReport> reports;
  CompressionReport first;
  first.trace_id = "t";
  first.compression_ratio = 0.5;
  reports = appendCompressionReport(reports, first);
  CompressionReport again = first;
  again.compression_ratio = 0.9;
  reports = appendCompressionReport(reports, again);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].compression_ratio, 0.5);
  reports = appendCompressionReport(reports, CompressionReport{});
  reports = appendCompressionReport(reports, CompressionReport{});
  EXPECT_EQ(reports.size(), 3u);  // blank trace ids always go in
  // The 3 reports already there and these 30 make 33. The limit of 30 drops the three oldest, so
  // n0 moves to the front.
  for (int i = 0; i < 30; ++i) {
    CompressionReport r;
    r.trace_id = "n" + std::to_string(i);
    reports = appendCompressionReport(reports, r);
  }
  ASSERT_EQ(reports.size(), 30u);
  EXPECT_EQ(reports.front().trace_id, "n0");
}

TEST(GraphCompression, AlignmentTable) {
  // The two builders set relation counts and leave the edge lists empty, so the alignment has to
  // come from the counts alone.
  auto causal = [](Counts c) {
    CausalGraphCompression g;
    g.relation_counts = std::move(c);
    return g;
  };
  auto memory = [](Counts c) {
    MemoryGraphCompression g;
    g.relation_counts = std::move(c);
    return g;
  };
  // The two graphs name relations differently, and alignment maps them onto each other: influenced
  // against supports counts as full agreement. The empty sides are not symmetric: without memory
  // relations the status is "empty", without causal relations it is "divergent".
  struct Case {
    Counts c, m;
    std::string status, level, independence;
    double raw, coupling;
  } cases[] = {
      {{{"supported_outcome", 1}, {"explains_divergence", 1}}, {{"supports", 1}, {"derived_from", 1}}, "partial",
       "mixed_lattice", "coupled", 0.5, 0.5},
      {{{"influenced", 2}}, {{"supports", 3}}, "aligned", "shared_lattice", "overcoupled", 1, 0.75},
      {{{"explains_divergence", 4}}, {}, "empty", "shared_lattice", "empty", 0, 0},
      {{}, {{"supports", 1}}, "divergent", "separate_lattices", "independent", 0, 0},
  };
  for (const Case& k : cases) {
    CrossGraphAlignment a = crossGraphAlignment(causal(k.c), memory(k.m));
    EXPECT_EQ(a.status, k.status);
    EXPECT_EQ(a.abstraction_level, k.level);
    EXPECT_EQ(a.independence_status, k.independence);
    EXPECT_EQ(a.raw_coupling_strength, k.raw);
    EXPECT_EQ(a.coupling_strength, k.coupling);
    // Of these rows only the second goes over the cap: its raw strength of 1 is reported as 0.75
    // and flagged, while the raw value stays visible.
    EXPECT_EQ(a.coupling_capped, k.raw > 0.75);
  }
}

// Covers the cost and latency bands, the ageing of truth-locked nodes, and which nodes and edges
// go when a limit is exceeded by one.
TEST(GraphCompression, BandsImportanceAndRetention) {
  struct Tokens {
    int64_t sum;
    std::string band;
  } tokens[] = {{16000, "very_high"}, {15999, "high"}, {1, "low"}, {0, "none"}};
  // The lower edge of a band belongs to it: 16000 tokens is "very_high" and 15999 is still "high".
  // Zero has a band of its own, apart from "low".
  for (const Tokens& t : tokens) {
    ExecutionTrace trace;
    trace.cost.estimated_input_tokens = t.sum;
    EXPECT_EQ(compressExecutionTrace(trace, {}).cost_band, t.band) << t.sum;
  }
  ExecutionTrace timed;
  timed.started_at = kNow;
  timed.completed_at = kNow.Add(std::chrono::milliseconds(2500));
  // The latency follows from the two timestamps when the cost holds none. The band of the same
  // trace nevertheless stays "none".
  EXPECT_EQ(executionLatencyMs(timed), 2500);
  EXPECT_EQ(compressExecutionTrace(timed, {}).latency_band, "none");

  MemoryNode locked;
  locked.id = "n";
  locked.type = "fact";
  locked.quality = "HIGH_SIGNAL";
  locked.confidence = 0.9;
  locked.truth_locked = true;
  locked.timestamp = kNow.Add(-hours(24 * 45));
  // The numbers fit confidence × e^(-age/45 days), plus 0.2 for HIGH_SIGNAL: 0.9 × 0.3679 =
  // 0.3311, and 0.5311 with the addition. The result is rounded to four decimals, which is why
  // exact comparison works.
  EXPECT_EQ(truthLockedImportance(locked, kNow), 0.5311);
  EXPECT_EQ(memoryNodeCompressionPriority(locked, kNow), 2);
  locked.quality = "MEDIUM_SIGNAL";
  EXPECT_EQ(truthLockedImportance(locked, kNow), 0.3311);
  // Losing the HIGH_SIGNAL quality moves the node from priority 2 to 4 although its age and
  // confidence are unchanged.
  EXPECT_EQ(memoryNodeCompressionPriority(locked, kNow), 4);
  State s;
  s.nodes = {locked};
  // The node is still locked, yet at importance 0.3311 it is listed by id as decaying.
  EXPECT_EQ(compressMemoryGraph(kNow, s).truth_lock_decay, (std::vector<std::string>{"n"}));
  locked.timestamp = kNow.Add(hours(1));  // in the future: age 0
  EXPECT_EQ(truthLockedImportance(locked, kNow), 0.9);

  std::vector<MemoryNode> nodes;
  for (int i = 0; i < 301; ++i) {
    MemoryNode n;
    n.id = "n" + std::to_string(1000 + i);
    // One node of 301 has to go. The corrupted one is neither the newest nor the oldest, so a cut
    // made purely by age would keep it and fail the loop below.
    n.quality = i == 7 ? "CORRUPTED" : "MEDIUM_SIGNAL";
    n.confidence = 0.5;
    n.timestamp = kNow.Add(-std::chrono::minutes(i));
    nodes.push_back(n);
  }
  std::vector<MemoryNode> kept = retainMemoryNodes(nodes, 300, kNow);
  ASSERT_EQ(kept.size(), 300u);
  for (const MemoryNode& n : kept) EXPECT_NE(n.quality, "CORRUPTED");
  // Age grows with i, so n1300 is the oldest. The result is the reverse of the input order, which
  // shows that retention sorts what it keeps.
  EXPECT_EQ(kept.front().id, "n1300");  // oldest first
  EXPECT_EQ(kept.back().id, "n1000");

  std::vector<MemoryEdge> edges;
  for (int i = 0; i < 600; ++i) edges.push_back(edge("a" + std::to_string(i), "b", "supports"));
  // One contradicts edge goes in front of the 600 supports edges and one behind them, 602 against
  // a limit of 601. Because z is dropped from the front and y survives at the back, rank and key
  // decide, not position.
  edges.insert(edges.begin(), edge("z", "b", "contradicts"));
  edges.push_back(edge("y", "b", "contradicts"));
  std::vector<MemoryEdge> retained = retainMemoryEdges(edges, 601);
  ASSERT_EQ(retained.size(), 601u);
  EXPECT_EQ(retained.back(), edge("y", "b", "contradicts"));  // the greatest key of the worst rank goes
  EXPECT_EQ(retained.front().relation, "supports");
}

TEST(SignalDynamics, Table) {
  // The gradient is the gap between the two largest counts over the total: for 5, 4, 3 it is 1/12
  // = 0.0833. The entropy is divided by its maximum for that number of relations, so 2, 2, 2, 2
  // gives 1. The flat rows with high entropy are the over-regularised ones; the empty row is flat
  // too but has no entropy.
  struct Case {
    Counts counts;
    double gradient, entropy;
    std::string amplitude, entropy_band;
    bool over;
  } cases[] = {
      {{{"a", 1}}, 1, 0, "sharp", "none", false},
      {{{"a", 3}, {"b", 1}}, 0.5, 0.8113, "sharp", "medium", false},
      {{{"a", 5}, {"b", 4}, {"c", 3}}, 0.0833, 0.9808, "flat", "high", true},
      {{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}}, 0, 1, "flat", "high", true},
      {{}, 0, 0, "flat", "none", false},
  };
  for (const Case& c : cases) {
    CausalGraphCompression g;
    g.relation_counts = c.counts;
    CausalSignalDynamics d = causalSignalDynamics(g, {});
    EXPECT_EQ(d.hierarchy_gradient, c.gradient);
    EXPECT_EQ(d.signal_entropy, c.entropy);
    EXPECT_EQ(d.amplitude_band, c.amplitude);
    EXPECT_EQ(d.entropy_band, c.entropy_band);
    EXPECT_EQ(d.over_regularized, c.over);
  }
  CausalGraphCompression flat;
  // The lists pick differently from the same counts. The amplified one holds the three relations
  // with count 3, in name order; the spike one leaves out "other" and includes "zz", the rarest.
  flat.relation_counts = {{"constrained", 3}, {"influenced", 3}, {"other", 3}, {"zz", 2}};
  flat.anchor_edges = {edge("a", "b", "constrained"), edge("c", "d", "influenced")};
  EXPECT_EQ(amplifiedCausalSignals(flat), (std::vector<std::string>{"constrained", "influenced", "other"}));
  EXPECT_EQ(entropySpikeSignals(flat), (std::vector<std::string>{"constrained", "influenced", "zz"}));
}

// Varies the two inputs that the observer tests need and keeps the exploration rate at 10 percent.
controlPolicy policyWith(double stability, double oscillation) {
  controlPolicy p;
  p.system_stability_score = stability;
  p.oscillation_index = oscillation;
  p.exploration_rate_percent = 10;
  return p;
}

// Both signal lists are filled whatever the flag says, so a test can tell signals that were
// suppressed from signals that never existed.
CausalSignalDynamics over(bool flag) {
  CausalSignalDynamics d;
  d.over_regularized = flag;
  d.amplified_signals = {"supported_outcome"};
  d.entropy_spikes = {"influenced"};
  return d;
}

TEST(ObserverLoop, WindowsSyncAndJitter) {
  // Low stability is enough for "unstable", as the rows with 0.4 show at two oscillation values. A
  // stability of 0 is not read as the worst case but as a policy without a score, and gets the
  // default window of 6.
  struct Window {
    double s, o;
    int64_t size;
    std::string basis;
  } windows[] = {{0.7, 0, 5, "balanced"}, {1.0, 0, 3, "stable"}, {0.3, 0.8, 10, "unstable"},
                 {0.4, 0.5, 10, "unstable"}, {0.4, 0.4, 10, "unstable"}, {0.5, 0, 8, "recovering"},
                 {0, 0, 6, "default"}};
  for (const Window& w : windows) {
    AdaptiveLagWindow got = adaptiveObserverLagWindow(policyWith(w.s, w.o));
    EXPECT_EQ(got.size, w.size) << w.s;
    EXPECT_EQ(got.basis, w.basis) << w.s;
  }
  EXPECT_EQ(adaptiveObserverLagWindow(policyWith(0.7, 0)).stability_band, "medium");
  // The index is the share of the damping window that the lag leaves uncovered: (6 - 5) / 6 =
  // 0.1667 and (10 - 2) / 10 = 0.8. A window of 0 gives 0 and no division by zero.
  struct Sync {
    int64_t lag, damping;
    double desync;
    std::string status;
  } syncs[] = {{3, 6, 0.5, "bounded_desync"}, {5, 6, 0.1667, "bounded_desync"}, {10, 10, 0, "synchronized"},
               {2, 10, 0.8, "desynchronized"}, {0, 0, 0, "synchronized"}};
  for (const Sync& s : syncs) {
    TemporalSyncReport got = temporalSyncReport(s.lag, s.damping);
    EXPECT_EQ(got.desync_index, s.desync);
    EXPECT_EQ(got.status, s.status);
  }
  // The jump of 3000 ms over 4000 gives 0.75. A single sample has nothing to be compared with and
  // gives 0.
  EXPECT_EQ(physicalLatencyJitterIndex({1000, 4000}), 0.75);
  EXPECT_EQ(physicalLatencyJitterIndex({1000}), 0);
  TemporalVarianceReport none = temporalVarianceReport({}, 0, temporalSyncReport(5, 6));
  EXPECT_EQ(none.physical_latency_ms, 0);
  EXPECT_EQ(none.variance_band, "none");
}

TEST(ObserverLoop, DampingAndShadowWarnings) {
  std::vector<CompressionReport> six;
  for (int i = 0; i < 6; ++i) {
    CompressionReport r;
    r.dynamics = over(i % 2 == 1);  // alternating, the most recent over-regularised
    six.push_back(r);
  }
  // Six alternating reports under an unstable policy trigger damping. The names set by over() then
  // move to the suppressed list, sorted, and none is left as feedback.
  ObserverLoopReport damped = observerLoopReport(six, 0, over(false), policyWith(0.3, 0.8));
  EXPECT_EQ(damped.damping.state, "damped");
  EXPECT_EQ(damped.damping.factor, 0.5);
  EXPECT_EQ(damped.damping.suppressed_signals, (std::vector<std::string>{"influenced", "supported_outcome"}));
  EXPECT_TRUE(damped.feedback_signals.empty());
  EXPECT_FALSE(damped.feedback_eligible);

  // Keeps the newest three, which still alternate. Policy and current turn are unchanged, so the
  // shorter history alone turns "damped" into "armed", where feedback stays allowed.
  std::vector<CompressionReport> three(six.begin() + 3, six.end());
  ObserverLoopReport armed = observerLoopReport(three, 0, over(false), policyWith(0.3, 0.8));
  EXPECT_EQ(armed.damping.state, "armed");
  EXPECT_TRUE(armed.feedback_eligible);

  // Shadow index 1/3 is below 0.35 ("low" only because the current turn is
  // over-regularised); 2/4 is "medium"; 1 is "high".
  EXPECT_EQ(shadowObserverReport({over(false), over(false), over(true)}, over(true)).warning_level, "low");
  // The index counts flips of the flag along the history with the current turn added last. Here
  // no, yes, yes, yes, no has 2 flips in 4 steps, so 0.5.
  ShadowObserverReport medium = shadowObserverReport({over(false), over(true), over(true), over(true)}, over(false));
  EXPECT_EQ(medium.predicted_oscillation_index, 0.5);
  EXPECT_EQ(medium.warning_level, "medium");
  // One earlier report and an opposite current turn make 1 flip in 1 step, the highest index
  // possible.
  ShadowObserverReport high = shadowObserverReport({over(true)}, over(false));
  EXPECT_EQ(high.warning_level, "high");
  EXPECT_EQ(high.observation_only_signals, (std::vector<std::string>{"predicted_observer_oscillation"}));
}

// Follows signals from the shadow observer into the backlog, on to the bridge, and from there to
// the bias guard, with the long-tail report reading the backlog directly.
TEST(ObserverLoop, BacklogBridgeAndGuards) {
  std::vector<CompressionReport> twelve(12);
  // Only the oldest report holds old_only, so it goes stale. The oscillation signal beside it does
  // not, because the current shadow report raises it again; "shared" stays pending thanks to the
  // newest report.
  twelve[0].observer_loop.shadow_observer.observation_only_signals = {"old_only", "predicted_observer_oscillation"};
  twelve[1].observer_loop.shadow_observer.observation_only_signals = {"shared"};
  twelve[11].observer_loop.shadow_observer.observation_only_signals = {"shared"};
  ShadowObserverReport shadow;
  shadow.warning_level = "low";
  shadow.observation_only_signals = {"supported_outcome", "predicted_observer_oscillation", "influenced",
                                     "selected_strategy:general"};
  PredictiveSignalBacklog backlog = predictiveSignalBacklog(twelve, shadow);
  EXPECT_EQ(backlog.pending_signals, (std::vector<std::string>{"predicted_observer_oscillation", "supported_outcome",
                                                               "influenced", "selected_strategy:general", "shared"}));
  EXPECT_EQ(backlog.stale_signals, (std::vector<std::string>{"old_only"}));
  // Of the five pending signals the first three become advice, so the backlog's order, with the
  // oscillation prediction in front, decides what gets through.
  PredictionActionBridge bridge = predictionActionBridge(shadow, backlog);
  EXPECT_EQ(bridge.advisory_signals,
            (std::vector<std::string>{"predicted_observer_oscillation", "supported_outcome", "influenced"}));
  EXPECT_TRUE(bridge.backlog_resolved);
  PredictionBiasGuard guard = predictionBiasGuard(bridge, policyWith(1, 0));
  EXPECT_EQ(guard.drift_risk, "low");
  EXPECT_EQ(guard.counterfactual_checks.size(), 3u);
  LongTailSafetyReport safety = longTailSafetyReport(backlog);
  // Stale signals are reported as protected and not discarded, which is what keeps the long tail
  // preserved here.
  EXPECT_EQ(safety.protected_signals, (std::vector<std::string>{"old_only"}));
  EXPECT_TRUE(safety.long_tail_preserved);

  // The shadow report keeps its signals; only the level changes, and the history is empty. That is
  // enough to stop advice and leave two checks in the guard instead of three.
  shadow.warning_level = "none";
  PredictionActionBridge quiet = predictionActionBridge(shadow, predictiveSignalBacklog({}, shadow));
  EXPECT_FALSE(quiet.advisory_eligible);
  EXPECT_FALSE(quiet.backlog_resolved);
  PredictionBiasGuard quiet_guard = predictionBiasGuard(quiet, policyWith(1, 0));
  EXPECT_EQ(quiet_guard.drift_risk, "none");
  EXPECT_EQ(quiet_guard.counterfactual_checks.size(), 2u);
  EXPECT_FALSE(longTailSafetyReport(predictiveSignalBacklog({}, shadow)).long_tail_preserved);

  // Six empty inputs still yield one suggestion, so a reader of the report finds a non-empty list
  // even without layers.
  LayerCollapseReport empty = layerCollapseReport({}, {}, {}, {}, {}, {});
  EXPECT_EQ(empty.layer_count, 0);
  EXPECT_EQ(empty.semantic_saturation_band, "none");
  EXPECT_EQ(empty.over_constraint_risk, "none");
  EXPECT_EQ(empty.temporal_complexity, "none");
  EXPECT_EQ(empty.suggested_abstractions, (std::vector<std::string>{"keep_layered_v5_runtime"}));
}

}  // namespace
}  // namespace kestrune::memorycompiler::detail
