/*
 * Turns one finished trace into graph entries, a new execution state and a strategy tally, in
 * three functions that do not call each other. updateGraph writes the turn node first, then hangs
 * the decision, tool, learning and noise nodes on it, and trims the collections last. The node ids
 * are built from the trace id, so folding the same trace again meets its earlier entries instead
 * of adding new ones. Inputs are taken by value or const reference, so the caller must store the
 * returned results.
 */
#include "memorycompiler/graph_update.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "memorycompiler/compression_graphs.h"
#include "memorycompiler/graph.h"
#include "memorycompiler/strategies.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler::detail {
namespace {

constexpr size_t kMaxNodes = 300;
constexpr size_t kMaxEdges = 600;
constexpr size_t kMaxDecisions = 100;
// rejectedOptions compares this text for exact equality with the questions in the trace; if the
// two differ by a character, the decision is recorded without rejected options.
constexpr std::string_view kStartQuestion = "Which strategy should control this turn?";
constexpr std::string_view kDecisionQuestion = "Which execution strategy should guide this turn?";
constexpr std::string_view kDecisionReasoning =
    "Selected by Memory v5 strategy registry from goal classification and prior outcomes.";

double confidenceForOutcome(std::string_view outcome) {
  if (outcome == "success") return 0.9;
  if (outcome == "partial_success") return 0.65;
  return 0.45;
}

// Any outcome other than the two named ones gives noise, which usableNodes skips whatever the
// confidence. The walk in usableSubgraphNodes therefore cannot pass through the node of a failed
// turn.
std::string qualityForOutcome(std::string_view outcome) {
  if (outcome == "success") return std::string(kQualityHighSignal);
  if (outcome == "partial_success") return std::string(kQualityMediumSignal);
  return std::string(kQualityNoise);
}

std::string firstNonEmpty(const std::vector<std::string>& used, std::string_view goal) {
  for (const std::string& s : used) {
    // The trimmed text serves just for the blank test; the entry is returned with its whitespace.
    // When all entries are blank or there are none, the strategy is derived from the goal.
    if (!strings::TrimSpace(s).empty()) return s;
  }
  return classifyStrategy(goal);
}

std::vector<std::string> rejectedOptions(const ExecutionTrace& trace) {
  for (const DecisionBranch& b : trace.decision_branches) {
    if (b.question == kStartQuestion) return b.rejected;
  }
  return {};
}

MemoryNode node(std::string id, std::string type, std::string content, const Time& now, double confidence,
                std::string quality) {
  MemoryNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.content = std::move(content);
  // Stamping with the current time starts the decay at zero. The lock and the constraint keep
  // their defaults, so callers set them afterwards.
  n.timestamp = now;
  n.confidence = confidence;
  n.quality = std::move(quality);
  return n;
}

// The last n entries, trimmed, without blanks and later repeats.
std::vector<std::string> lastNStrings(const std::vector<std::string>& in, size_t n) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string t(strings::TrimSpace(s));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  // Repeats are dropped before the cut, and a repeated text keeps its first position. With a, b, a
  // and n = 1 the list is first reduced to a, b and then to b.
  if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(n));
  return out;
}

}  // namespace

GraphUpdate updateGraph(std::vector<MemoryNode> nodes, std::vector<MemoryEdge> edges,
                        std::vector<DecisionNode> decisions, const ExecutionTrace& trace, const SystemLearning& learning,
                        const Time& now) {
  const std::string turn_id = "trace:" + trace.id;
  double confidence = confidenceForOutcome(trace.outcome);
  upsertNode(nodes, node(turn_id, "state", Sprintf("goal=%s outcome=%s", trace.goal, trace.outcome), now, confidence,
                         qualityForOutcome(trace.outcome)));

  std::string strategy = firstNonEmpty(trace.strategy_used, trace.goal);
  DecisionNode decision{.id = "decision:" + trace.id,
                        .question = std::string(kDecisionQuestion),
                        .selected_option = strategy,
                        .rejected_options = rejectedOptions(trace),
                        .reasoning = std::string(kDecisionReasoning),
                        .timestamp = now};
  bool known = std::any_of(decisions.begin(), decisions.end(),
                           [&](const DecisionNode& d) { return d.id == decision.id; });
  // An already recorded decision stays as it was, while its graph node below is still upserted.
  // The decision is copied and not moved here because its id and reasoning are read again
  // afterwards.
  if (!known) decisions.push_back(decision);
  // The decision shares the turn's confidence but has medium quality regardless of outcome, so the
  // decision of a failed turn enters at 0.45 and stays usable. It falls below the 0.2 limit after
  // 16 full weeks, at about 0.198.
  upsertNode(nodes, node(decision.id, "decision", strategy + ": " + decision.reasoning, now, confidence,
                         std::string(kQualityMediumSignal)));
  appendEdge(edges, {decision.id, turn_id, "derived_from"});

  for (size_t i = 0; i < trace.tool_results.size(); ++i) {
    const ToolRecord& r = trace.tool_results[i];
    // The index keeps several calls of the same tool apart; the first two results of trace T1
    // become tool:T1:0 and tool:T1:1.
    std::string id = Sprintf("tool:%s:%d", trace.id, i);
    MemoryNode n = r.error.empty()
                       ? node(id, "tool_result", r.name + " succeeded", now, 0.95, std::string(kQualityHighSignal))
                       : node(id, "tool_result", r.name + " failed: " + firstLine(r.error), now, 0.85,
                              std::string(kQualityMediumSignal));
    if (!r.error.empty()) {
      n.constraint = Constraint{
          "avoid", "Do not repeat " + r.name + " with the same failing condition: " + firstLine(r.error), id};
    }
    // The lock exempts the tool result from decay and makes upsertNode keep the first version if
    // the trace is folded again. It must be set before the node is moved into the graph.
    n.truth_locked = true;
    upsertNode(nodes, std::move(n));
    appendEdge(edges, {id, turn_id, "derived_from"});
  }
  for (const CausalEdge& e : trace.causal_edges) {
    auto relation = graphRelation(e.relation);
    if (!relation) continue;
    // Targets that begin with "outcome:" are redirected to the turn node, which holds the outcome
    // in this graph. Relations for which graphRelation gives no result were skipped above.
    appendEdge(edges, {e.from, strings::HasPrefix(e.to, "outcome:") ? turn_id : e.to, *relation});
  }
  for (size_t i = 0; i < learning.compiler_improvements.size(); ++i) {
    const std::string& text = learning.compiler_improvements[i];
    std::string id = Sprintf("learning:%s:%d", trace.id, i);
    MemoryNode n = node(id, "fact", text, now, 0.75, std::string(kQualityHighSignal));
    n.constraint = Constraint{"reference", text, id};
    upsertNode(nodes, std::move(n));
    appendEdge(edges, {id, turn_id, "supports"});
  }
  for (size_t i = 0; i < learning.memory_noise_patterns.size(); ++i) {
    const std::string& text = learning.memory_noise_patterns[i];
    std::string id = Sprintf("noise:%s:%d", trace.id, i);
    // Corrupted quality keeps the node out of usableNodes despite its 0.9 confidence, and
    // "contradicts" is not a traversable relation, so the pattern is recorded without taking part
    // in the walk.
    MemoryNode n = node(id, "state", text, now, 0.9, std::string(kQualityCorrupted));
    n.constraint = Constraint{"avoid", text, id};
    upsertNode(nodes, std::move(n));
    appendEdge(edges, {id, turn_id, "contradicts"});
  }

  GraphUpdate out;
  out.nodes = retainMemoryNodes(std::move(nodes), kMaxNodes, now);
  // Edges are bounded without regard to which nodes were just dropped; usableSubgraphNodes ignores
  // edges whose other end has no usable node.
  out.edges = retainMemoryEdges(std::move(edges), kMaxEdges);
  // New decisions go to the back, so the oldest positions are erased: with 103 entries the first 3
  // go. The size test is needed because end() - 100 would lie before begin() on a shorter list.
  if (decisions.size() > kMaxDecisions) decisions.erase(decisions.begin(), decisions.end() - kMaxDecisions);
  out.decisions = std::move(decisions);
  return out;
}

ExecutionState updateExecutionState(const ExecutionState& state, const ExecutionTrace& trace,
                                    const SystemLearning& learning, const Time& now) {
  ExecutionState next = state;
  next.goal_state = trace.goal;
  if (trace.outcome == "success") {
    next.current_phase = "validated";
  } else if (trace.outcome == "partial_success") {
    next.current_phase = "needs_followup";
  } else {
    next.current_phase = "failed";
  }
  next.updated_at = now;
  // Partial success takes the else branch too: its phase is "needs_followup", yet the bad
  // strategies from the learning are added to the failed ones.
  if (trace.outcome == "success") {
    next.known_facts.push_back("strategy succeeded: " + strings::Join(trace.strategy_used, ","));
  } else {
    next.failed_strategies.insert(next.failed_strategies.end(), learning.bad_strategies.begin(),
                                  learning.bad_strategies.end());
  }
  for (const std::string& improvement : learning.compiler_improvements) {
    appendConstraint(next.active_constraints, "reference", improvement, "learning:" + learning.trace_id);
  }
  next.known_facts = lastNStrings(next.known_facts, 40);
  next.failed_strategies = lastNStrings(next.failed_strategies, 20);
  if (next.active_constraints.size() > 40) {
    next.active_constraints.erase(next.active_constraints.begin(), next.active_constraints.end() - 40);
  }
  return next;
}

std::vector<Strategy> updateStrategy(std::vector<Strategy> strategies, std::string_view raw_id,
                                     std::string_view outcome, const Time& now) {
  std::string id(strings::TrimSpace(raw_id));
  if (id.empty()) id = "general";
  // Built-in strategies are put in place before the search, so a built-in id is found there and
  // not added as a bare entry.
  strategies = ensureBuiltInStrategies(std::move(strategies));
  // Anything but "success" adds to the failures, including "partial_success".
  bool success = outcome == "success";
  auto it = std::find_if(strategies.begin(), strategies.end(), [&](const Strategy& s) { return s.id == id; });
  if (it == strategies.end()) {
    Strategy s;
    s.id = id;
    strategies.push_back(std::move(s));
    // push_back may reallocate the vector, which invalidates the old iterator, so it is set again
    // before the counters are touched.
    it = strategies.end() - 1;
  }
  (success ? it->successes : it->failures) += 1;
  it->last_used_at = now;
  return strategies;
}

}  // namespace kestrune::memorycompiler::detail
