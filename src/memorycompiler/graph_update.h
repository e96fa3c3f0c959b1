// Folding a finished trace and its learning into the state: the memory graph (turn,
// decision, tool-result, learning and noise nodes with their edges), the rolling
// execution state and the strategies' success and failure counts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

struct GraphUpdate {
  std::vector<MemoryNode> nodes;
  std::vector<MemoryEdge> edges;
  std::vector<DecisionNode> decisions;
};

// Adds the turn's nodes, edges and decision, then bounds the graph to 300 nodes, 600
// edges and 100 decisions.
GraphUpdate updateGraph(std::vector<MemoryNode> nodes, std::vector<MemoryEdge> edges,
                        std::vector<DecisionNode> decisions, const ExecutionTrace& trace, const SystemLearning& learning,
                        const Time& now);

ExecutionState updateExecutionState(const ExecutionState& state, const ExecutionTrace& trace,
                                    const SystemLearning& learning, const Time& now);

// Counts the outcome for the strategy (blank id: "general"), adding the strategy when
// it is new.
std::vector<Strategy> updateStrategy(std::vector<Strategy> strategies, std::string_view id, std::string_view outcome,
                                     const Time& now);

}  // namespace kestrune::memorycompiler::detail
