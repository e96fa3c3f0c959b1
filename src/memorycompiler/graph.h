// Reading and growing the memory graph: confidence that decays by the week, the usable
// nodes of a plan and the bounded walk from them, and the duplicate-free additions of
// edges, nodes and constraints that every writer of the graph uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

// The confidence times 0.95 for every full 7 days since the node's timestamp; kept
// for truth-locked nodes, nodes without timestamp and timestamps not in the past.
double decayedConfidence(const Time& now, const MemoryNode& node);

// Nodes neither "NOISE" nor "CORRUPTED", with decayed confidence, kept when at least
// 0.2 or truth-locked; ordered by confidence, then newer first, then id.
std::vector<MemoryNode> usableNodes(const std::vector<MemoryNode>& nodes, const Time& now);

// The usable nodes reached breadth-first from the first 5 over "causes", "supports",
// "depends_on" and "derived_from" edges, at most 12, in usable order.
std::vector<MemoryNode> usableSubgraphNodes(const std::vector<MemoryNode>& nodes, const std::vector<MemoryEdge>& edges,
                                            const Time& now);

bool traversableRelation(std::string_view relation);

// Appends the edge unless a part of it is empty or an equal edge is present.
void appendEdge(std::vector<MemoryEdge>& edges, MemoryEdge edge);
// Appends or replaces the node with its id; a truth-locked node is never replaced and
// a node without id is never written.
void upsertNode(std::vector<MemoryNode>& nodes, MemoryNode node);
// Appends a constraint of trimmed type and text unless either is empty or an equal
// constraint is present; the source is kept as given.
void appendConstraint(std::vector<Constraint>& constraints, std::string_view type, std::string_view text,
                      std::string_view source);

}  // namespace kestrune::memorycompiler::detail
