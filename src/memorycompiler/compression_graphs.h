// Four sections of the compression report (the turn's execution, the control graph,
// the memory graph and the alignment of causal and memory relations), the rank
// orders of memory nodes and edges, and the retention that bounds the memory graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/compression_records.h"
#include "memorycompiler/policy.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

ExecutionCompression compressExecutionTrace(const ExecutionTrace& trace, const SystemLearning& learning);
// The cost's latency, else the time from start to completion, in whole milliseconds.
int64_t executionLatencyMs(const ExecutionTrace& trace);
ControlGraphCompression compressControlGraph(const controlPolicy& policy);
MemoryGraphCompression compressMemoryGraph(Time now, const State& state);

double truthLockedImportance(const MemoryNode& node, const Time& now);
int memoryNodeCompressionPriority(const MemoryNode& node, const Time& now);
// Rank, then confidence (highest first), then newer first, then id.
void sortNodesForCompression(std::vector<MemoryNode>& nodes, const Time& now);

// The limit best nodes in compression order, returned oldest first (ties by id).
std::vector<MemoryNode> retainMemoryNodes(std::vector<MemoryNode> nodes, int64_t limit, Time now);
// The limit best edges by relation rank and key, in that order.
std::vector<MemoryEdge> retainMemoryEdges(std::vector<MemoryEdge> edges, int64_t limit);
std::string memoryEdgeKey(std::string_view from, std::string_view to, std::string_view relation);

CrossGraphAlignment crossGraphAlignment(const CausalGraphCompression& causal, const MemoryGraphCompression& memory);
std::set<std::string> normalizedCausalRelations(const Counts& counts);
std::set<std::string> normalizedRelations(const Counts& counts);
double relationCouplingStrength(const std::set<std::string>& a, const std::set<std::string>& b);

// "high" at 0.8, "medium" at 0.4, "low" above 0, else "none".
std::string scoreBand(double score);

}  // namespace kestrune::memorycompiler::detail
