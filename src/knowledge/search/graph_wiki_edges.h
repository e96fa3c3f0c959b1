// Inferred relationships between wiki pages for the focus graph: pages whose titles
// and tags treat related topics are joined by undirected "related_to" edges even where
// the store holds no relation between them. Features shared by too many pages say
// nothing and are dropped; each page keeps at most its four strongest edges.
//
//   std::vector<GraphEdge> edges = projectWikiRelationshipEdges(pages, wiki_node_ids);
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "knowledge/records.h"
#include "knowledge/search/graph_records.h"

namespace kestrune::knowledge::search {

// Feature key ("han:…", "word:…", "tag:…") to weight, in key order.
using GraphFeatures = std::map<std::string, double, std::less<>>;

// Of text, lower-cased: every 2- and 3-character window of each Han run, and each
// word of letters and digits longer than one character other than "html", "pdf" and
// "markdown"; weight 1 each.
GraphFeatures graphTextFeatures(std::string_view text);

// The title's text features, then per normalised tag "tag:<tag>" at 4 and the tag's
// own text features raised to at least 2.5.
GraphFeatures wikiRelationshipFeatures(const WikiPage& page);

// Scores of two feature maps, each within 0 to 1.
double weightedGraphFeatureJaccard(const GraphFeatures& a, const GraphFeatures& b);
// 0.45 + 0.35 × the shared share when at least 3 keys are shared and the share (of
// the lighter map) is at least 0.12; else 0.
double sharedGraphFeatureScore(const GraphFeatures& a, const GraphFeatures& b);
// 0.78 when a tag of y, normalised, is among x's and no more than cap tag entries
// carry it (tag_counts by normalised tag); else 0.
double sharedWikiTagScore(std::span<const std::string> x, std::span<const std::string> y,
                          const std::map<std::string, int64_t, std::less<>>& tag_counts, int64_t cap);

int64_t maxInt(int64_t a, int64_t b);

// The inferred edges among the pages whose ids are wiki nodes of the graph, strongest
// first; the same for every order of pages.
std::vector<GraphEdge> projectWikiRelationshipEdges(std::span<const WikiPage> pages,
                                                    const std::unordered_set<std::string>& wiki_node_ids);

}  // namespace kestrune::knowledge::search
