// The focus graph's nodes: the store objects that the graph may show (already
// filtered by project, deletion barrier and source authorisation) become nodes by the
// level of detail and the type filter, each tied to its sources by "supported_by"
// edges, and the wiki pages are joined by their inferred relationships.
//
//   GraphObjects objects = buildGraphObjects({.pages = pages, ..., .request = normalised});
//   for (const auto& [id, node] : objects.nodes) ...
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

using GraphNodes = std::map<std::string, GraphNode, std::less<>>;

struct GraphObjectInputs {
  std::span<const WikiPage> pages;
  std::span<const Source> sources;  // authorised, most recently updated first
  std::span<const Claim> claims;
  std::span<const Entity> entities;
  std::span<const WikiRevision> revisions;
  std::span<const KnowledgeItem> items;
  const GraphRequest* request = nullptr;  // normalised
};

struct GraphObjects {
  GraphNodes nodes;  // by id
  std::vector<GraphEdge> edges;  // evidence edges in the order made, then wiki relationship edges
};
GraphObjects buildGraphObjects(const GraphObjectInputs& in);

// The label of an item kind ("参考" for any other) and of a source type ("手动知识").
std::string_view kindLabel(std::string_view kind);
std::string_view sourceTypeLabel(std::string_view type);

// The home group: "project-<first project>", else "global" without tags, else
// "topic-" and the stable id of the first tag as stored.
std::string pageIsland(const WikiPage& page);
std::string legacyIsland(const KnowledgeItem& item);

// The words of text joined by single spaces; cut to its first n characters, trimmed,
// and "…" when longer.
std::string compactGraphLabel(std::string_view text, size_t n);

bool intersectsGraphSources(std::span<const std::string> source_ids, const std::unordered_set<std::string>& referenced);

}  // namespace kestrune::knowledge::search
