// The focus graph: the knowledge base as a graph of wiki pages, knowledge items,
// sources, entities, claims and revisions around a centre, a query or the newest
// knowledge, joined by the store's relations, by evidence edges and by inferred
// relationships between pages. Each call reads the store once and stores nothing;
// whatever governance hides (the deletion barrier, unauthorised sources, unreliable
// PDF text) never becomes a node.
//
//   GraphResponse graph = TRY(search::FocusGraph(service, {.center_id = page_id, .detail = 1}));
#pragma once

#include <string_view>

#include "base/error.h"
#include "knowledge/search/graph_records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

// The request with its defaults and bounds applied; an unknown mode fails with
// "unsupported graph mode %q".
Result<GraphRequest> normalizeGraphRequest(GraphRequest request);

// The label of a relation type (the type itself for one without a label), and
// whether an edge of the type has a direction.
std::string relationLabel(std::string_view type);
bool isDirectedRelation(std::string_view type);

// The sentence that explains the graph shown.
std::string graphExplanation(int64_t detail, size_t nodes, size_t edges);

Result<GraphResponse> FocusGraph(Service& service, const GraphRequest& request);

}  // namespace kestrune::knowledge::search
