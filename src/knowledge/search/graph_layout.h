// Where the focus graph's nodes are drawn: each node's size and place are a pure
// function of its id, type, degree and evidence, so a node lands in the same spot in
// every graph that shows it; in timeline mode the nodes lie along a time axis. The
// shown nodes are also grouped into connected islands, and the time span summarised.
//
//   node.size = graphNodeSize(node.type, degree, node.evidence_count);
//   auto [x, y] = deterministicGraphPosition(node.id, node.type);
//   auto islands = connectedGraphIslands(nodes, edges);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/timeutil.h"
#include "knowledge/search/graph_records.h"

namespace kestrune::knowledge::search {

// 2π as every graph angle uses it.
inline constexpr double kGraphTwoPi = 6.283185307179586;

// FNV-1a (32 bits) of the text's bytes.
uint32_t stableHash(std::string_view text);
// (stableHash mod 10000) × 2π ÷ 10000.
double stableAngle(std::string_view id);
// The value within 0.04 to 0.96.
double graphClamp(double v);

// The creation time, else the update time, else the zero time.
Time graphNodeTime(const GraphNode& node);

// The type's base size plus min(12, 1.7 √degree + √evidence).
double graphNodeSize(std::string_view type, int64_t degree, int64_t evidence_count);
// On the type's ring about the centre, in a band 0.14 wide, at the id's angle.
std::pair<double, double> deterministicGraphPosition(std::string_view id, std::string_view type);

// Orders nodes by time, earliest first (equal times keep their order), and places
// them along the axis: x (i + 1) ÷ (n + 1), y 0.5 + 0.2 sin(stableAngle).
void layoutGraphTimeline(std::vector<GraphNode>& nodes);

// The connected groups of nodes over edges (whose ends are all nodes), largest first
// and, among equal sizes, by first id.
std::vector<GraphIsland> connectedGraphIslands(std::span<const GraphNode> nodes, std::span<const GraphEdge> edges);

// The span of the nodes' non-zero times and their number.
GraphTimelineSummary graphTimeline(std::span<const GraphNode> nodes);

}  // namespace kestrune::knowledge::search
