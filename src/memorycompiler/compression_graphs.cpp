/*
 * Summarises the execution, control policy and memory graph of a turn, and ranks memory so that
 * the state can be cut to a limit. Nodes and edges get a small integer priority, lower meaning
 * kept first, with further fields breaking ties. The same node ranking picks the anchors of the
 * report and decides which nodes survive trimming. For the comparison of the two graphs, causal
 * relations are first mapped to memory relations, after which both sides are plain sets whose
 * overlap yields the status and coupling.
 */
#include "memorycompiler/compression_graphs.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/strings.h"
#include "memorycompiler/ir.h"
#include "memorycompiler/strategies.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler::detail {
namespace {

std::string tokenBand(int64_t sum) {
  // Thresholds are inclusive and tested from the top, so 8000 is high and 7999 is medium.
  if (sum >= 16000) return "very_high";
  if (sum >= 8000) return "high";
  if (sum >= 2000) return "medium";
  if (sum <= 0) return "none";
  return "low";
}

std::string latencyBand(int64_t ms) {
  if (ms >= 300000) return "very_high";
  if (ms >= 60000) return "high";
  if (ms >= 10000) return "medium";
  if (ms <= 0) return "none";
  return "low";
}

// Starts at 1 because 0 is reserved for strongly rated truth-locked nodes. The order of tests
// matters: a decision marked as noise still ranks 2, since its type is tested before the noise
// quality.
int memoryNodePriority(const MemoryNode& n) {
  if (n.quality == kQualityHighSignal) return 1;
  if (n.type == "decision") return 2;
  if (n.quality == kQualityMediumSignal) return 3;
  if (n.quality == kQualityNoise) return 8;
  if (n.quality == kQualityCorrupted) return 9;
  return 5;
}

// Unlisted relations rank behind all listed ones and are the first to go when edges are trimmed.
int memoryEdgePriority(std::string_view relation) {
  if (relation == "supports") return 0;
  if (relation == "causes") return 1;
  if (relation == "depends_on") return 2;
  if (relation == "derived_from") return 3;
  if (relation == "contradicts") return 4;
  return 9;
}

std::string relationOrUnknown(std::string_view relation) {
  std::string t = strings::Trimmed(relation);
  return t.empty() ? "unknown" : t;
}

std::vector<std::string> setToList(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

std::string scoreBand(double score) {
  if (score >= 0.8) return "high";
  if (score >= 0.4) return "medium";
  if (score > 0) return "low";
  return "none";
}

ExecutionCompression compressExecutionTrace(const ExecutionTrace& trace, const SystemLearning& learning) {
  ExecutionCompression c;
  c.outcome = trace.outcome;
  c.step_count = static_cast<int64_t>(trace.steps.size());
  c.tool_calls = trace.cost.tool_calls;
  c.tool_errors = trace.cost.tool_errors;
  // The first non-blank strategy wins; only when there is none is one derived from the goal.
  for (const std::string& s : trace.strategy_used) {
    if (!strings::TrimSpace(s).empty()) {
      c.strategy = s;
      break;
    }
  }
  if (c.strategy.empty()) c.strategy = classifyStrategy(trace.goal);
  std::vector<std::string> findings = {trace.failure_reason};
  findings.insert(findings.end(), trace.semantic_drift_hard.begin(), trace.semantic_drift_hard.end());
  findings.insert(findings.end(), learning.causal_findings.begin(), learning.causal_findings.end());
  findings.insert(findings.end(), learning.compiler_improvements.begin(), learning.compiler_improvements.end());
  c.key_findings = canonicalLimited(findings, 10);
  c.cost_band = tokenBand(trace.cost.estimated_input_tokens + trace.cost.estimated_compiled_tokens);
  c.latency_band = latencyBand(trace.cost.latency_ms);
  return c;
}

// A recorded latency takes precedence over the timestamps. Zero means unknown: a missing time, or
// a completion not later than the start, never yields a negative duration.
int64_t executionLatencyMs(const ExecutionTrace& trace) {
  if (trace.cost.latency_ms > 0) return trace.cost.latency_ms;
  if (trace.started_at.IsZero() || trace.completed_at.IsZero() || !trace.completed_at.After(trace.started_at)) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(trace.completed_at.Sub(trace.started_at)).count();
}

ControlGraphCompression compressControlGraph(const controlPolicy& policy) {
  ControlGraphCompression c;
  c.mode = policy.mode;
  c.controller = policy.controller;
  c.equilibrium_state = policy.equilibrium_state;
  c.stability_band = scoreBand(policy.system_stability_score);
  c.oscillation_band = scoreBand(policy.oscillation_index);
  std::vector<std::string> signals = policy.control_signals;
  signals.insert(signals.end(), policy.semantic_shift.begin(), policy.semantic_shift.end());
  c.top_signals = canonicalLimited(signals, 10);
  c.equilibrium_actions = canonicalLimited(policy.equilibrium_actions, 10);
  return c;
}

double truthLockedImportance(const MemoryNode& node, const Time& now) {
  double confidence = node.confidence;
  // A confidence outside (0, 1] is treated as full confidence rather than scaled.
  if (confidence <= 0 || confidence > 1) confidence = 1;
  double age_days = 0;
  // A missing or future timestamp leaves the age at zero, so the node does not decay.
  if (!node.timestamp.IsZero() && !now.IsZero() && now.After(node.timestamp)) {
    age_days = std::chrono::duration<double, std::ratio<3600>>(now.Sub(node.timestamp)).count() / 24;
  }
  // Exponential decay over 45 days. At confidence 1 without bonuses, 10 days give about 0.80, 20
  // days 0.64 and 45 days 0.37, which memoryNodeCompressionPriority ranks 0, 2 and 4.
  double importance = confidence * std::exp(-age_days / 45);
  if (node.quality == kQualityHighSignal) importance += 0.2;
  if (node.type == "tool_result") importance += 0.1;
  return roundScore(std::min(importance, 1.0));
}

int memoryNodeCompressionPriority(const MemoryNode& node, const Time& now) {
  // A lock does not guarantee retention. As its importance fades, a locked node falls level with
  // decisions at 2, then behind medium-signal nodes at 4.
  if (!node.truth_locked) return memoryNodePriority(node);
  double importance = truthLockedImportance(node, now);
  if (importance >= 0.75) return 0;
  if (importance >= 0.5) return 2;
  return 4;
}

void sortNodesForCompression(std::vector<MemoryNode>& nodes, const Time& now) {
  std::vector<std::pair<int, MemoryNode>> ranked;
  ranked.reserve(nodes.size());
  for (MemoryNode& n : nodes) {
    // The rank is computed once per node, not inside the comparison, and must be taken before the
    // node is moved.
    int rank = memoryNodeCompressionPriority(n, now);
    ranked.emplace_back(rank, std::move(n));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // Ties in rank go to higher confidence, then to the newer node, and at equal times to the
    // smaller id.
    if (a.first != b.first) return a.first < b.first;
    if (a.second.confidence != b.second.confidence) return a.second.confidence > b.second.confidence;
    if (a.second.timestamp.Equal(b.second.timestamp)) return a.second.id < b.second.id;
    return a.second.timestamp.After(b.second.timestamp);
  });
  nodes.clear();
  for (auto& [rank, n] : ranked) nodes.push_back(std::move(n));
}

MemoryGraphCompression compressMemoryGraph(Time now, const State& state) {
  if (now.IsZero()) now = SystemClock().Now().UTC();
  MemoryGraphCompression c;
  c.nodes_folded = static_cast<int64_t>(state.nodes.size());
  c.edges_folded = static_cast<int64_t>(state.edges.size());
  std::vector<std::string> decayed;
  for (const MemoryNode& n : state.nodes) {
    ++c.quality_counts[n.quality.empty() ? "UNKNOWN" : n.quality];
    if (n.quality == kQualityNoise || n.quality == kQualityCorrupted) ++c.noise_count;
    // The same 0.5 limit below which a locked node drops to priority 4.
    if (n.truth_locked && truthLockedImportance(n, now) < 0.5) decayed.push_back(n.id);
  }
  for (const MemoryEdge& e : state.edges) {
    std::string relation = relationOrUnknown(e.relation);
    if (relation == "contradicts") ++c.conflict_count;
    ++c.relation_counts[relation];
  }
  // Sorting works on a copy, as the state is only read here.
  std::vector<MemoryNode> ordered = state.nodes;
  sortNodesForCompression(ordered, now);
  c.truth_lock_decay = canonicalLimited(decayed, 10);
  for (const MemoryNode& n : ordered) {
    // Nodes with a blank id are passed over without using up one of the ten places.
    if (c.anchor_nodes.size() >= 10) break;
    if (!strings::TrimSpace(n.id).empty()) c.anchor_nodes.push_back(n.id);
  }
  return c;
}

std::vector<MemoryNode> retainMemoryNodes(std::vector<MemoryNode> nodes, int64_t limit, Time now) {
  // A limit of zero or less means no limit. A list that fits is returned in its existing order,
  // without sorting.
  if (limit <= 0 || static_cast<int64_t>(nodes.size()) <= limit) return nodes;
  if (now.IsZero()) now = SystemClock().Now().UTC();
  sortNodesForCompression(nodes, now);
  nodes.resize(static_cast<size_t>(limit));
  // Priority decided which nodes stay; the survivors are then put back in chronological order,
  // oldest first.
  std::stable_sort(nodes.begin(), nodes.end(), [](const MemoryNode& a, const MemoryNode& b) {
    if (!a.timestamp.Equal(b.timestamp)) return a.timestamp.Before(b.timestamp);
    return a.id < b.id;
  });
  return nodes;
}

// Parts are trimmed, so edges differing only in outer whitespace share a key. The NUL separators
// keep pairs such as "a", "bc" and "ab", "c" apart, and the leading relation groups keys by
// relation when sorted.
std::string memoryEdgeKey(std::string_view from, std::string_view to, std::string_view relation) {
  std::string key = strings::Trimmed(relation);
  key.push_back('\0');
  key += strings::TrimSpace(from);
  key.push_back('\0');
  key += strings::TrimSpace(to);
  return key;
}

std::vector<MemoryEdge> retainMemoryEdges(std::vector<MemoryEdge> edges, int64_t limit) {
  if (limit <= 0 || static_cast<int64_t>(edges.size()) <= limit) return edges;
  std::vector<std::pair<std::pair<int, std::string>, MemoryEdge>> keyed;
  keyed.reserve(edges.size());
  for (MemoryEdge& e : edges) {
    // The key is built before the edge is moved, because it reads the edge's strings.
    auto key = std::make_pair(memoryEdgePriority(e.relation), memoryEdgeKey(e.from, e.to, e.relation));
    keyed.emplace_back(std::move(key), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MemoryEdge> out;
  out.reserve(static_cast<size_t>(limit));
  // Unlike nodes, trimmed edges stay in priority order. The early return ensures that more than
  // limit entries exist here.
  for (size_t i = 0; i < static_cast<size_t>(limit); ++i) out.push_back(std::move(keyed[i].second));
  return out;
}

std::set<std::string> normalizedCausalRelations(const Counts& counts) {
  std::set<std::string> out;
  for (const auto& [relation, count] : counts) {
    if (count <= 0) continue;
    // Relations without a counterpart in the memory graph are left out, and several causal
    // relations may merge into one.
    if (auto mapped = graphRelation(relation)) out.insert(*mapped);
  }
  return out;
}

std::set<std::string> normalizedRelations(const Counts& counts) {
  std::set<std::string> out;
  for (const auto& [relation, count] : counts) {
    std::string t = strings::Trimmed(relation);
    if (count > 0 && !t.empty()) out.insert(std::move(t));
  }
  return out;
}

// Shared relations divided by distinct relations on both sides: sets of three with two in common
// give 2 / 4 = 0.5. If either set is empty the result is 0.
double relationCouplingStrength(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() || b.empty()) return 0;
  size_t shared = 0;
  for (const std::string& s : a) shared += b.contains(s) ? 1 : 0;
  size_t either = a.size() + b.size() - shared;
  return roundScore(static_cast<double>(shared) / static_cast<double>(either));
}

CrossGraphAlignment crossGraphAlignment(const CausalGraphCompression& causal, const MemoryGraphCompression& memory) {
  std::set<std::string> c = normalizedCausalRelations(causal.relation_counts);
  std::set<std::string> m = normalizedRelations(memory.relation_counts);
  std::set<std::string> shared, missing_memory, missing_causal;
  for (const std::string& s : c) (m.contains(s) ? shared : missing_memory).insert(s);
  for (const std::string& s : m) {
    if (!c.contains(s)) missing_causal.insert(s);
  }
  CrossGraphAlignment a;
  a.shared_relations = canonicalLimited(setToList(shared), 10);
  a.missing_from_memory = canonicalLimited(setToList(missing_memory), 10);
  a.missing_from_causal = canonicalLimited(setToList(missing_causal), 10);
  a.raw_coupling_strength = relationCouplingStrength(c, m);
  a.coupling_capped = a.raw_coupling_strength > 0.75;
  // The raw value is kept alongside the capped one, and the independence status below uses the raw
  // value.
  a.coupling_strength = a.coupling_capped ? 0.75 : a.raw_coupling_strength;
  if (c.empty() && m.empty()) {
    a.status = "empty";
    // Status describes which relations match, independence how strongly. Identical non-empty sets
    // are both aligned and overcoupled, with raw strength 1 reported as 0.75; sharing 2 of 3
    // relations is partial and coupled. If just one side is empty, the result is divergent and
    // independent.
    a.abstraction_level = "shared_lattice";
  } else if (shared.empty()) {
    a.status = "divergent";
    a.abstraction_level = "separate_lattices";
  } else if (!missing_memory.empty() || !missing_causal.empty()) {
    a.status = "partial";
    a.abstraction_level = "mixed_lattice";
  } else {
    a.status = "aligned";
    a.abstraction_level = "shared_lattice";
  }
  if (c.empty() && m.empty()) {
    a.independence_status = "empty";
  } else if (a.raw_coupling_strength > 0.75) {
    a.independence_status = "overcoupled";
  } else if (a.raw_coupling_strength >= 0.5) {
    a.independence_status = "coupled";
  } else if (a.raw_coupling_strength > 0) {
    a.independence_status = "partially_independent";
  } else {
    a.independence_status = "independent";
  }
  return a;
}

}  // namespace kestrune::memorycompiler::detail
