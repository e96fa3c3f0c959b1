/*
 * Turns one request into one finished graph response. The request is bounded first, then the
 * records are read and filtered, because an edge is drawn only between ids that made it into the
 * node map. Stored relations and built edges are merged, selection scores the nodes, and ranking
 * decides which of them fit the limit. Sizes, places, islands and the summary come last, since
 * they depend on the nodes and edges that survive the cut.
 */
#include "knowledge/search/focus_graph.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "knowledge/search/graph_layout.h"
#include "knowledge/search/graph_nodes.h"
#include "knowledge/search/graph_selection.h"
#include "knowledge/search/records.h"
#include "knowledge/search/wiki.h"
#include "knowledge/text_quality.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

// A depth or limit below 1 takes the default, and one above the maximum is lowered to it. Detail
// has no default of its own: it is clamped to 0 to 3.
constexpr int64_t kGraphDefaultDepth = 2;
constexpr int64_t kGraphMaxDepth = 4;
constexpr int64_t kGraphMaxDetail = 3;
constexpr int64_t kGraphDefaultLimit = 360;
constexpr int64_t kGraphMaxLimit = 2500;

// Everything the graph reads, already past the barrier and the authorisation.
struct FocusGraphInput {
  // Snapshots are read too but not kept here: they serve just to judge PDF text during the read.
  std::vector<WikiPage> pages;
  std::vector<Source> sources;
  std::vector<Claim> claims;
  std::vector<Entity> entities;
  std::vector<WikiRevision> revisions;
  std::vector<KnowledgeItem> items;
  std::vector<Relation> relations;
};

// The predicate says what stays, the opposite of what erase_if expects, hence the negation.
// Survivors keep their order.
template <class T>
void FocusKeepIf(std::vector<T>& list, auto keep) {
  std::erase_if(list, [&](const T& v) { return !keep(v); });
}

Result<FocusGraphInput> FocusGraphRead(Service& service, const GraphRequest& request) {
  // An empty project id lists every project, so the all-knowledge scope wins over a project id
  // given in the same request.
  const std::string project = request.scope == kScopeAllKnowledge ? std::string() : request.project_id;
  const ListOptions options{.project_id = project, .include_archived = request.include_archived, .include_trashed = false};
  FocusGraphInput in;
  Store& store = service.store();
  in.pages = TRY(ListWikiPages(service, options));
  in.sources = TRY(service.ListSources());
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  in.claims = TRY(listDecoded<Claim>(store, "claim"));
  in.entities = TRY(listDecoded<Entity>(store, "entity"));
  in.revisions = TRY(listDecoded<WikiRevision>(store, "wiki_revision"));
  in.items = TRY(service.ListKnowledgeItems(options));
  in.relations = TRY(listDecoded<Relation>(store, "relation"));
  // The barrier is matched below against the lists decoded straight from the store. Pages, sources
  // and items come through listing calls and are not matched against it here.
  const std::unordered_set<std::string> barrier = TRY(service.blockedObjectIDs());

  auto unblocked = [&](const auto& v) { return !barrier.contains(v.id); };
  FocusKeepIf(in.claims, unblocked);
  FocusKeepIf(in.entities, unblocked);
  FocusKeepIf(in.revisions, unblocked);
  FocusKeepIf(in.relations, unblocked);

  // Worked out before the sources are filtered, because the filter itself needs the answer.
  const auto unreliable = unreliablePDFSourceIDs(in.sources, snapshots);
  FocusKeepIf(in.sources, [&](const Source& s) {
    return containsOperation(s.authorized_ops, "read") && containsOperation(s.authorized_ops, "index") &&
           !unreliable.contains(s.id);
  });
  // Built after the filter, so a source dropped above is missing from the index and the records
  // that cite it are judged without it. Building it earlier would let hidden sources vouch for
  // their pages. Relations are not checked by source: they fall away later if an end is not a
  // node.
  const auto authorised = indexByID<Source>(in.sources);
  auto sourced = [&](const auto& v) { return sourcesAuthorizedForSearch(v.source_ids, authorised); };
  FocusKeepIf(in.pages, sourced);
  FocusKeepIf(in.items, sourced);
  FocusKeepIf(in.claims, sourced);
  FocusKeepIf(in.entities, sourced);
  FocusKeepIf(in.revisions, sourced);
  return in;
}

std::vector<GraphEdge> FocusRelationEdges(std::span<const Relation> relations, const GraphNodes& nodes) {
  std::vector<GraphEdge> out;
  for (const Relation& r : relations) {
    // An end can be missing because it was filtered out or because the detail is too low, as with
    // a relation to a claim at detail 0.
    if (r.state == "rejected" || !nodes.contains(r.from_id) || !nodes.contains(r.to_id)) continue;
    GraphEdge e;
    e.id = r.id;
    e.from_id = r.from_id;
    e.to_id = r.to_id;
    e.type = r.type;
    e.label = relationLabel(r.type);
    e.confidence = r.confidence;
    e.state = r.state;
    e.evidence_ids = r.evidence_ids;
    // A zero time leaves the field unset, so the edge does not claim a creation date.
    if (!r.created_at.IsZero()) e.created_at = r.created_at;
    e.directed = isDirectedRelation(r.type);
    out.push_back(std::move(e));
  }
  return out;
}

// The first edge of each (from, type, to) stays; an edge and its reverse are two.
std::vector<GraphEdge> deduplicateGraphEdges(std::vector<GraphEdge> edges) {
  std::unordered_set<std::string> seen;
  std::vector<GraphEdge> out;
  out.reserve(edges.size());
  for (GraphEdge& e : edges) {
    // The zero byte keeps the parts apart: without it "ab" + "c" and "a" + "bc" would give one
    // key. The type is part of the key, so two relations of different types between the same nodes
    // both stay.
    std::string key = e.from_id + '\0' + e.type + '\0' + e.to_id;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(e));
  }
  return out;
}

bool FocusIsSource(const GraphNodes& nodes, std::string_view id) {
  // An id that is not a node counts as no source rather than as an error.
  auto it = nodes.find(id);
  return it != nodes.end() && it->second.type == "source";
}

struct FocusRanked {
  std::string id;
  double score;
  Time at;
};

// Puts the centre first, then higher scores, then later times. Each scored id must be a node,
// because the lookup is dereferenced without a check.
std::vector<FocusRanked> FocusRank(const GraphScores& scores, const GraphNodes& nodes, const std::string& center) {
  std::vector<FocusRanked> ranked;
  ranked.reserve(scores.size());
  for (const auto& [id, score] : scores) ranked.push_back({id, score, graphNodeTime(nodes.find(id)->second)});
  // Scores come in id order, so equal scores and times stay in ascending id order.
  std::ranges::stable_sort(ranked, [&](const FocusRanked& a, const FocusRanked& b) {
    // The centre is tested before the score, so it keeps the first place even with a low score and
    // survives a limit of 1.
    const bool ac = a.id == center, bc = b.id == center;
    if (ac != bc) return ac;
    if (a.score != b.score) return a.score > b.score;
    return a.at.After(b.at);
  });
  return ranked;
}

}  // namespace

Result<GraphRequest> normalizeGraphRequest(GraphRequest r) {
  // An empty mode is filled in before the check at the end, so leaving it out is valid while a
  // misspelt one fails.
  if (r.mode.empty()) r.mode = std::string(kGraphModeRelations);
  if (r.depth < 1) r.depth = kGraphDefaultDepth;
  if (r.depth > kGraphMaxDepth) r.depth = kGraphMaxDepth;
  r.detail = std::clamp<int64_t>(r.detail, 0, kGraphMaxDetail);
  // Runs after the clamp, so in sources mode a detail of -1 becomes 0 and then 1, the level at
  // which source nodes appear.
  if (r.mode == kGraphModeSources && r.detail < 1) r.detail = 1;
  if (r.limit < 1) r.limit = kGraphDefaultLimit;
  if (r.limit > kGraphMaxLimit) r.limit = kGraphMaxLimit;
  if (r.mode != kGraphModeRelations && r.mode != kGraphModeSources && r.mode != kGraphModeTimeline) {
    return Fail(Errorf("unsupported graph mode %q", r.mode));
  }
  return r;
}

std::string relationLabel(std::string_view type) {
  // The table holds pointers to texts, not finished strings, so the label follows the interface
  // language at the time of the call although the table is built once. The transparent comparator
  // allows lookup by string_view without making a string.
  static const std::map<std::string, const i18n::Text*, std::less<>> kLabels = {
      {"mentions", &i18n::text::kRelationMentions},
      {"supports", &i18n::text::kRelationSource},
      {"supported_by", &i18n::text::kRelationSource},
      {"derived_from", &i18n::text::kRelationSource},
      {"supersedes", &i18n::text::kRelationSupersedes},
      {"supersedes_revision", &i18n::text::kRelationSupersedes},
      {"contradicts", &i18n::text::kRelationContradicts},
      {"has_revision", &i18n::text::kRelationRevision},
      {"contains_claim", &i18n::text::kRelationContainsClaim},
  };
  auto it = kLabels.find(type);
  return it == kLabels.end() ? std::string(type) : std::string(i18n::Say(*it->second));
}

// A type not named here, including an unknown one, counts as directed.
bool isDirectedRelation(std::string_view type) { return type != "related_to" && type != "shared_topic"; }

std::string graphExplanation(int64_t detail, size_t nodes, size_t edges) {
  // Indexed by detail, so it needs kGraphMaxDetail + 1 entries in ascending order of detail.
  // Raising the maximum without adding a label would read past the end.
  static constexpr const i18n::Text* kDetailLabels[] = {&i18n::text::kGraphDetailPages, &i18n::text::kGraphDetailSources,
                                                        &i18n::text::kGraphDetailClaims, &i18n::text::kGraphDetailAll};
  const std::string_view label = i18n::Say(*kDetailLabels[std::clamp<int64_t>(detail, 0, kGraphMaxDetail)]);
  return i18n::SayF(i18n::text::kGraphSummaryFmt, label, nodes, edges);
}

Result<GraphResponse> FocusGraph(Service& service, const GraphRequest& raw) {
  // An unsupported mode fails here, before the store is read. Everything below uses the bounded
  // request, not the raw one.
  const GraphRequest request = TRY(normalizeGraphRequest(raw));
  const FocusGraphInput in = TRY(FocusGraphRead(service, request));
  GraphObjects objects = buildGraphObjects({.pages = in.pages,
                                            .sources = in.sources,
                                            .claims = in.claims,
                                            .entities = in.entities,
                                            .revisions = in.revisions,
                                            .items = in.items,
                                            .request = &request});
  // A reference into objects. Only the edges are moved out of objects below, so the node map stays
  // whole for the rest of the call.
  const GraphNodes& nodes = objects.nodes;
  // Stored relations go in front of the built edges. Deduplication keeps the first of a key, so a
  // stored relation wins, with its own id, state and confidence.
  std::vector<GraphEdge> edges = FocusRelationEdges(in.relations, nodes);
  edges.insert(edges.end(), std::make_move_iterator(objects.edges.begin()), std::make_move_iterator(objects.edges.end()));
  edges = deduplicateGraphEdges(std::move(edges));
  // Done before selection, so links between two pages play no part in which nodes are chosen in
  // sources mode.
  if (request.mode == kGraphModeSources) {
    std::erase_if(edges, [&](const GraphEdge& e) { return !FocusIsSource(nodes, e.from_id) && !FocusIsSource(nodes, e.to_id); });
  }

  GraphSelection sel = TRY(selectGraphObjects(nodes, edges, request));
  // Orphans go before the limit is applied, so they do not take places from linked nodes. A link
  // counts only if both its ends were selected, and the centre stays even without one.
  if (request.hide_orphans) {
    std::unordered_set<std::string_view> linked;
    for (const GraphEdge& e : edges) {
      if (!sel.scores.contains(e.from_id) || !sel.scores.contains(e.to_id)) continue;
      linked.insert(e.from_id);
      linked.insert(e.to_id);
    }
    std::erase_if(sel.scores, [&](const auto& entry) { return entry.first != sel.center_id && !linked.contains(entry.first); });
  }

  std::vector<FocusRanked> ranked = FocusRank(sel.scores, nodes, sel.center_id);
  GraphResponse out;
  // Compared before the resize, which would hide the overflow. The limit is at least 1 after
  // normalising, so the cast cannot wrap.
  out.truncated = ranked.size() > static_cast<size_t>(request.limit);
  if (out.truncated) ranked.resize(static_cast<size_t>(request.limit));
  // The views point into ranked, which must not change from here on.
  std::unordered_set<std::string_view> kept;
  for (const FocusRanked& r : ranked) kept.insert(r.id);
  std::unordered_map<std::string_view, int64_t> degree;
  // Degree counts drawn edges, not stored ones, so a node's size matches the links the reader
  // sees.
  for (const GraphEdge& e : edges) {
    if (!kept.contains(e.from_id) || !kept.contains(e.to_id)) continue;
    out.edges.push_back(e);
    ++degree[e.from_id];
    ++degree[e.to_id];
  }
  for (const FocusRanked& r : ranked) {
    // A copy, so size and place are set without touching the node map. A node without drawn edges
    // gets degree 0 from the map lookup below.
    GraphNode node = nodes.find(r.id)->second;
    node.size = graphNodeSize(node.type, degree[r.id], node.evidence_count);
    std::tie(node.x, node.y) = deterministicGraphPosition(node.id, node.type);
    out.list_order.push_back(node.id);
    out.nodes.push_back(std::move(node));
  }
  // Reorders out.nodes by time and replaces the places set above. list_order was filled earlier
  // and keeps the ranking.
  if (request.mode == kGraphModeTimeline) layoutGraphTimeline(out.nodes);
  out.islands = connectedGraphIslands(out.nodes, out.edges);
  out.timeline = graphTimeline(out.nodes);
  out.center_id = sel.center_id;
  out.mode = request.mode;
  out.detail = request.detail;
  out.explanation = graphExplanation(request.detail, out.nodes.size(), out.edges.size());
  return out;
}

}  // namespace kestrune::knowledge::search
