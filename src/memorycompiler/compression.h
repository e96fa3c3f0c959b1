// The compression report of a finished turn and the compression of its causal graph:
// a budget of anchor edges in priority order, with up to three rare-relation edges
// swapped in so the long tail is not lost. Applying the report also bounds the
// memory graph.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/compression_records.h"
#include "memorycompiler/policy.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

inline constexpr int kAnchorBudget = 12;

struct Compressed {
  State state;
  ExecutionTrace trace;
};

// Builds the report, attaches it to the trace, adds it to the state's reports and
// bounds the graph to 300 nodes and 600 edges.
Compressed applyCausalCompression(const Time& now, State state, ExecutionTrace trace, const SystemLearning& learning,
                                  const controlPolicy& policy);

CompressionReport buildCompressionReport(Time now, const State& state, const ExecutionTrace& trace,
                                         const SystemLearning& learning, const controlPolicy& policy);

// Appended unless a report with the same non-blank trace id is present; keeps 30.
std::vector<CompressionReport> appendCompressionReport(std::vector<CompressionReport> reports,
                                                       CompressionReport report);

CausalGraphCompression compressCausalEdges(const std::vector<CausalEdge>& edges, int budget);

struct CausalAnchors {
  std::vector<CausalEdge> anchors;
  std::vector<CausalEdge> long_tail;
};
CausalAnchors selectCausalAnchors(const std::vector<CausalEdge>& edges, const Counts& counts, int budget);
std::vector<CausalEdge> longTailCausalCandidates(const std::vector<CausalEdge>& edges, const Counts& counts,
                                                 const std::vector<CausalEdge>& anchors, int budget);
std::vector<CausalEdge> dedupeCausalEdges(const std::vector<CausalEdge>& edges);
int causalEdgePriority(std::string_view relation);
std::string causalEdgeKey(const CausalEdge& e);
void sortCausalAnchors(std::vector<CausalEdge>& edges);

}  // namespace kestrune::memorycompiler::detail
