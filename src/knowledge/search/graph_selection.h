// Which objects the focus graph shows and how high they rank: those near the centre
// the user picked, near the matches of a query, or near the newest pages and items.
// From those seeds the walk over the edges gives nearer neighbours and surer edges
// higher scores; a score never goes down, so the order of the walks does not matter.
//
//   GraphSelection sel = TRY(selectGraphObjects(nodes, edges, normalised_request));
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/search/graph_nodes.h"
#include "knowledge/search/graph_records.h"

namespace kestrune::knowledge::search {

using GraphScores = std::map<std::string, double, std::less<>>;

struct GraphSelection {
  GraphScores scores;
  std::string center_id;  // empty when nothing was centred
};

// The scores of the selected nodes and the centre; a centre that is no node fails
// with the store's not-found error.
Result<GraphSelection> selectGraphObjects(const GraphNodes& nodes, std::span<const GraphEdge> edges,
                                          const GraphRequest& request);

// Raises the scores of the nodes within depth hops of start: 80 ÷ (hop + 1) times the
// edge's confidence (at least 0.2).
void expandGraphNeighborhood(GraphScores& scores, std::string_view start, int64_t depth,
                             std::span<const GraphEdge> edges);

// The scored ids, higher score first, then ascending id.
std::vector<std::string> scoreOrder(const GraphScores& scores);

// How well the node's text matches the normalised query q (0 for no match).
double graphTextScore(std::string_view q, const GraphNode& node);

int64_t minInt(int64_t a, int64_t b);

}  // namespace kestrune::knowledge::search
