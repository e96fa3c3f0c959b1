/*
 * Condenses a turn's causal edges and combines them with the execution, control and memory
 * summaries in one report. compressCausalEdges counts relations, sorts, removes duplicates and
 * then selects anchors; the selection takes a prefix, so it relies on that sorting.
 * buildCompressionReport fills the report in dependency order, since later sections read earlier
 * ones. applyCausalCompression stores the report in both trace and state, and only afterwards
 * trims the state's graph, so the report describes the graph as it was before trimming.
 */
#include "memorycompiler/compression.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "memorycompiler/compression_graphs.h"
#include "memorycompiler/dynamics.h"
#include "memorycompiler/ir.h"
#include "memorycompiler/layer_collapse.h"
#include "memorycompiler/observer.h"

namespace kestrune::memorycompiler::detail {
namespace {

constexpr size_t kMaxReports = 30;

int64_t countOf(const Counts& counts, const std::string& relation) {
  auto it = counts.find(relation);
  return it == counts.end() ? 0 : it->second;
}

double compressionRatio(const CompressionReport& r, const ExecutionTrace& trace, const State& state) {
  // Everything that went into the report is weighed against what it keeps. With 20 causal edges,
  // 10 tool results, 50 nodes and 20 memory edges the source is 100; keeping 12 edges, 10 nodes, 3
  // signals and 5 findings gives 30 / 100 = 0.3.
  int64_t source = r.causal_graph.total_edges + static_cast<int64_t>(trace.tool_results.size()) +
                   static_cast<int64_t>(state.nodes.size()) + static_cast<int64_t>(state.edges.size());
  // Nothing to compress counts as a ratio of 1 and avoids dividing by zero.
  if (source < 1) return 1;
  int64_t retained = r.causal_graph.retained_edges + static_cast<int64_t>(r.memory_graph.anchor_nodes.size()) +
                     static_cast<int64_t>(r.control_graph.top_signals.size()) +
                     static_cast<int64_t>(r.execution_trace.key_findings.size());
  return roundScore(static_cast<double>(retained) / static_cast<double>(source));
}

}  // namespace

// Lower numbers are kept first. Strategy selections match by prefix because the text after the
// colon varies, and unlisted relations share the last rank.
int causalEdgePriority(std::string_view relation) {
  if (relation == "explains_divergence") return 0;
  if (strings::HasPrefix(relation, "selected_strategy:")) return 1;
  if (relation == "weakened_outcome") return 2;
  if (relation == "supported_outcome") return 3;
  if (relation == "constrained") return 4;
  if (relation == "influenced") return 5;
  return 9;
}

// Shares the memory edge key, so edges of equal priority sort by trimmed relation, then source,
// then target.
std::string causalEdgeKey(const CausalEdge& e) { return memoryEdgeKey(e.from, e.to, e.relation); }

void sortCausalAnchors(std::vector<CausalEdge>& edges) {
  std::stable_sort(edges.begin(), edges.end(), [](const CausalEdge& a, const CausalEdge& b) {
    int ra = causalEdgePriority(a.relation);
    int rb = causalEdgePriority(b.relation);
    if (ra != rb) return ra < rb;
    return causalEdgeKey(a) < causalEdgeKey(b);
  });
}

std::vector<CausalEdge> dedupeCausalEdges(const std::vector<CausalEdge>& edges) {
  // The key of an edge whose three parts are all blank is just its two separators; such edges are
  // discarded.
  static const std::string kBlankKey(2, '\0');
  std::set<std::string> seen;
  std::vector<CausalEdge> out;
  for (const CausalEdge& e : edges) {
    std::string key = causalEdgeKey(e);
    if (key == kBlankKey || !seen.insert(std::move(key)).second) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<CausalEdge> longTailCausalCandidates(const std::vector<CausalEdge>& edges, const Counts& counts,
                                                 const std::vector<CausalEdge>& anchors, int budget) {
  // A small budget has no slot to spare, and with a single relation there is no rare one to
  // rescue.
  if (budget <= 2 || counts.size() < 2) return {};
  std::set<std::string> anchor_relations;
  for (const CausalEdge& a : anchors) anchor_relations.insert(a.relation);
  std::vector<CausalEdge> sorted = edges;
  std::stable_sort(sorted.begin(), sorted.end(), [&](const CausalEdge& a, const CausalEdge& b) {
    int64_t ca = countOf(counts, a.relation);
    int64_t cb = countOf(counts, b.relation);
    // Rarest relation first; priority and key only break ties, which keeps the choice independent
    // of input order.
    if (ca != cb) return ca < cb;
    int ra = causalEdgePriority(a.relation);
    int rb = causalEdgePriority(b.relation);
    if (ra != rb) return ra < rb;
    return causalEdgeKey(a) < causalEdgeKey(b);
  });
  // A quarter of the budget, held to 1..3: a budget of 12 gives 3, and a budget of 3 gives 0,
  // raised to 1.
  size_t limit = std::clamp(budget / 4, 1, 3);
  std::set<std::string> taken;
  std::vector<CausalEdge> out;
  for (const CausalEdge& e : sorted) {
    if (out.size() >= limit) break;
    // A relation that already has an anchor is represented and needs no extra slot. Several edges
    // of one missing relation may still be taken.
    if (anchor_relations.contains(e.relation) || !taken.insert(causalEdgeKey(e)).second) continue;
    out.push_back(e);
  }
  return out;
}

CausalAnchors selectCausalAnchors(const std::vector<CausalEdge>& edges, const Counts& counts, int budget) {
  auto n = static_cast<size_t>(budget);
  // When everything fits, no swap is needed and the long tail stays empty.
  if (edges.size() <= n) return {edges, {}};
  CausalAnchors out;
  out.anchors.assign(edges.begin(), edges.begin() + static_cast<ptrdiff_t>(n));
  std::set<std::string> anchor_keys;
  for (const CausalEdge& a : out.anchors) anchor_keys.insert(causalEdgeKey(a));
  std::vector<CausalEdge> candidates;
  for (const CausalEdge& c : longTailCausalCandidates(edges, counts, out.anchors, budget)) {
    // Inserting into the anchors' own key set rejects both edges already anchored and repeated
    // candidates.
    if (anchor_keys.insert(causalEdgeKey(c)).second) candidates.push_back(c);
  }
  if (candidates.empty()) return out;
  size_t k = std::min(n, candidates.size());
  // Overwrites the lowest-ranked anchors at the end: with n = 12 and k = 3, slots 9, 10 and 11.
  // The anchor count stays at n, and the sort below restores priority order.
  for (size_t i = 0; i < k; ++i) out.anchors[n - k + i] = candidates[i];
  sortCausalAnchors(out.anchors);
  out.long_tail.assign(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(k));
  return out;
}

CausalGraphCompression compressCausalEdges(const std::vector<CausalEdge>& edges, int budget) {
  if (budget < 1) budget = kAnchorBudget;
  CausalGraphCompression c;
  c.total_edges = static_cast<int64_t>(edges.size());
  // Counted before duplicates are removed, so frequencies reflect the raw edges. Dropped edges
  // include duplicates too: 20 edges with 16 distinct and 12 retained give 8 dropped.
  for (const CausalEdge& e : edges) {
    std::string relation(strings::TrimSpace(e.relation));
    ++c.relation_counts[relation.empty() ? "unknown" : relation];
  }
  std::vector<CausalEdge> ordered = edges;
  sortCausalAnchors(ordered);
  ordered = dedupeCausalEdges(ordered);
  CausalAnchors anchors = selectCausalAnchors(ordered, c.relation_counts, budget);
  c.anchor_edges = std::move(anchors.anchors);
  c.retained_edges = static_cast<int64_t>(c.anchor_edges.size());
  c.dropped_edges = std::max<int64_t>(c.total_edges - c.retained_edges, 0);
  std::vector<std::string> relations;
  // Relations must be copied out before the long tail is moved into the result.
  for (const CausalEdge& e : anchors.long_tail) relations.push_back(e.relation);
  c.long_tail_edges = std::move(anchors.long_tail);
  c.long_tail_signals = canonicalLimited(relations, 10);
  return c;
}

CompressionReport buildCompressionReport(Time now, const State& state, const ExecutionTrace& trace,
                                         const SystemLearning& learning, const controlPolicy& policy) {
  if (now.IsZero()) now = SystemClock().Now();
  CompressionReport r;
  r.causal_graph = compressCausalEdges(trace.causal_edges, kAnchorBudget);
  r.execution_trace = compressExecutionTrace(trace, learning);
  r.control_graph = compressControlGraph(policy);
  r.memory_graph = compressMemoryGraph(now, state);
  r.alignment = crossGraphAlignment(r.causal_graph, r.memory_graph);
  r.dynamics = causalSignalDynamics(r.causal_graph, r.alignment);
  int64_t latency = executionLatencyMs(trace);
  // Receives the reports of earlier turns; the current one is not yet among them.
  r.observer_loop = observerLoopReport(state.compression_reports, latency, r.dynamics, policy);
  r.layer_collapse =
      layerCollapseReport(r.causal_graph, r.control_graph, r.memory_graph, r.alignment, r.dynamics, r.observer_loop);
  r.bias_correction = CompressionBiasReport{
      .anchor_budget = kAnchorBudget,
      .long_tail_retained = static_cast<int64_t>(r.causal_graph.long_tail_edges.size()),
      .long_tail_relations = r.causal_graph.long_tail_signals,
      .truth_locks_decayed = static_cast<int64_t>(r.memory_graph.truth_lock_decay.size()),
      .alignment_status = r.alignment.status};
  r.compression_ratio = compressionRatio(r, trace, state);
  r.trace_id = trace.id;
  r.version = std::string(kIRVersion);
  r.created_at = now.UTC();
  return r;
}

std::vector<CompressionReport> appendCompressionReport(std::vector<CompressionReport> reports,
                                                       CompressionReport report) {
  // Blank ids cannot identify a turn, so such reports skip the duplicate check and are appended.
  if (!strings::TrimSpace(report.trace_id).empty()) {
    for (const CompressionReport& r : reports) {
      if (r.trace_id == report.trace_id) return reports;
    }
  }
  reports.push_back(std::move(report));
  // New reports go to the back, so erasing from the front discards the oldest entries.
  if (reports.size() > kMaxReports) reports.erase(reports.begin(), reports.end() - kMaxReports);
  return reports;
}

Compressed applyCausalCompression(const Time& now, State state, ExecutionTrace trace, const SystemLearning& learning,
                                  const controlPolicy& policy) {
  CompressionReport report = buildCompressionReport(now, state, trace, learning, policy);
  // Copied here because the next line moves the report away. The trace gets this report even when
  // the state already holds one for the same id and keeps that one.
  trace.compression = report;
  state.compression_reports = appendCompressionReport(std::move(state.compression_reports), std::move(report));
  state.nodes = retainMemoryNodes(std::move(state.nodes), 300, now);
  state.edges = retainMemoryEdges(std::move(state.edges), 600);
  return {std::move(state), std::move(trace)};
}

}  // namespace kestrune::memorycompiler::detail
