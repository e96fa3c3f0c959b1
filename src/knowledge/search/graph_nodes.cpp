/*
 * Turns store records into graph nodes keyed by id, and ties them together with evidence edges and
 * wiki relationship edges. buildGraphObjects drives the work: it first gathers the ids that pages
 * and items cite, then adds the kinds that the detail level and type filter let in, and last
 * appends the relationships between wiki pages. An evidence edge is made only to a source already
 * in the node map, so sources must go in before the objects that cite them. The node builders set
 * no position or size.
 */
#include "knowledge/search/graph_nodes.h"

#include <algorithm>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/ids.h"
#include "knowledge/search/graph_wiki_edges.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

// A zero time becomes an absent one, so the JSON leaves the key out instead of showing a
// meaningless date.
std::optional<Time> GraphTimeOf(const Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t;
}

// The order of the checks matters: a project outranks tags, and front() may be called only on a
// list known not to be empty. Later projects and tags have no effect, so reordering a record's
// tags can move it to another group.
std::string GraphHomeGroup(std::span<const std::string> project_ids, std::span<const std::string> tags) {
  if (!project_ids.empty()) return "project-" + project_ids.front();
  if (tags.empty()) return "global";
  return "topic-" + stableID("tag", {tags.front()});
}

// Works for a record type that has these four fields; here pages, items and claims use it. Nodes
// of the other kinds keep the states empty, and the JSON then omits them.
template <class T>
void GraphCopyStates(const T& v, GraphNode& n) {
  n.conflict_state = v.conflict_state;
  n.validity_state = v.validity_state;
  n.lifecycle_state = v.lifecycle_state;
  n.assertion_state = v.assertion_state;
}

// The revision count is passed in because it is tallied from the separate list of revisions.
GraphNode GraphPageNode(const WikiPage& p, int64_t revisions) {
  GraphNode n;
  n.id = p.id;
  n.object_type = "wiki_page";
  n.type = "wiki";
  n.subtitle = "Wiki";
  n.label = p.title;
  n.description = p.summary;
  n.path = p.slug;
  n.island = pageIsland(p);
  GraphCopyStates(p, n);
  n.source_count = static_cast<int64_t>(p.source_ids.size());
  n.revision_count = revisions;
  n.tags = p.tags;
  n.created_at = GraphTimeOf(p.created_at);
  n.updated_at = GraphTimeOf(p.updated_at);
  return n;
}

GraphNode GraphItemNode(const KnowledgeItem& v) {
  GraphNode n;
  n.id = v.id;
  n.object_type = "knowledge_item";
  n.type = "knowledge";
  n.label = v.title;
  n.subtitle = std::string(kindLabel(v.kind));
  n.description = v.summary;
  n.island = legacyIsland(v);
  GraphCopyStates(v, n);
  n.source_count = static_cast<int64_t>(v.source_ids.size());
  n.evidence_count = static_cast<int64_t>(v.evidence_ids.size());
  n.tags = v.tags;
  n.created_at = GraphTimeOf(v.created_at);
  n.updated_at = GraphTimeOf(v.updated_at);
  return n;
}

GraphNode GraphSourceNode(const Source& s) {
  GraphNode n;
  n.id = s.id;
  n.object_type = "source";
  n.type = "source";
  n.island = "sources";
  n.label = s.title;
  n.subtitle = std::string(sourceTypeLabel(s.type));
  n.path = s.location;
  n.created_at = GraphTimeOf(s.created_at);
  n.updated_at = GraphTimeOf(s.updated_at);
  return n;
}

GraphNode GraphEntityNode(const Entity& e) {
  GraphNode n;
  n.id = e.id;
  n.object_type = "entity";
  n.type = "entity";
  n.island = "entities";
  n.label = e.canonical_name;
  n.subtitle = e.kind;
  n.description = e.description;
  n.source_count = static_cast<int64_t>(e.source_ids.size());
  n.created_at = GraphTimeOf(e.created_at);
  n.updated_at = GraphTimeOf(e.updated_at);
  return n;
}

GraphNode GraphClaimNode(const Claim& c) {
  GraphNode n;
  n.id = c.id;
  n.object_type = "claim";
  n.type = "claim";
  n.island = "claims";
  // Only the label is shortened to 54 characters; the description below keeps the whole value as
  // stored.
  n.label = compactGraphLabel(c.value, 54);
  n.subtitle = c.predicate;
  n.description = c.value;
  GraphCopyStates(c, n);
  n.source_count = static_cast<int64_t>(c.source_ids.size());
  n.evidence_count = static_cast<int64_t>(c.evidence_ids.size());
  n.created_at = GraphTimeOf(c.created_at);
  n.updated_at = GraphTimeOf(c.updated_at);
  return n;
}

GraphNode GraphRevisionNode(const WikiRevision& r) {
  GraphNode n;
  n.id = r.id;
  n.object_type = "wiki_revision";
  n.type = "revision";
  n.subtitle = std::string(i18n::Say(i18n::text::kGraphWikiRevision));
  n.island = "revisions";
  // Title "Harbour" at revision 3 becomes "Harbour · v3".
  n.label = Sprintf("%s · v%d", r.title, r.revision);
  n.description = r.change_summary;
  n.created_at = GraphTimeOf(r.created_at);
  // The creation time serves as the update time too, so both are equal on a revision node.
  n.updated_at = GraphTimeOf(r.created_at);
  n.source_count = static_cast<int64_t>(r.source_ids.size());
  n.evidence_count = static_cast<int64_t>(r.evidence_ids.size());
  return n;
}

// The evidence edges of one object to those of its sources that are nodes.
void GraphEvidenceEdges(const GraphNodes& nodes, std::string_view object_id, std::span<const std::string> source_ids,
                        std::span<const std::string> evidence_ids, const Time& created_at,
                        std::vector<GraphEdge>& out) {
  for (const std::string& source_id : source_ids) {
    // A source may be missing because of the type filter or because the caller did not supply it;
    // an edge to it would point at no node.
    if (!nodes.contains(source_id)) continue;
    GraphEdge e;
    // The id depends only on the two ends and the relation, so rebuilding the graph gives the same
    // edge the same id.
    e.id = stableID("edge", {object_id, "supported_by", source_id});
    e.from_id = std::string(object_id);
    e.to_id = source_id;
    e.type = "supported_by";
    e.label = std::string(i18n::Say(i18n::text::kRelationSource));
    e.confidence = 1;
    e.state = "confirmed";
    // Every edge carries the object's whole evidence list, not a share per source: two sources and
    // three evidence ids make two edges with three ids each.
    e.evidence_ids.assign(evidence_ids.begin(), evidence_ids.end());
    e.created_at = GraphTimeOf(created_at);
    e.directed = true;
    out.push_back(std::move(e));
  }
}

// An empty filter lets every type through. The names compared are the node's type, such as
// "knowledge", not its object_type, "knowledge_item".
bool GraphTypeAllowed(const GraphRequest& request, std::string_view type) {
  return request.include_types.empty() ||
         std::ranges::find(request.include_types, type) != request.include_types.end();
}

}  // namespace

std::string_view kindLabel(std::string_view kind) {
  if (kind == "fact") return i18n::Say(i18n::text::kKindFact);
  if (kind == "note") return i18n::Say(i18n::text::kKindNote);
  if (kind == "concept") return i18n::Say(i18n::text::kKindConcept);
  if (kind == "decision") return i18n::Say(i18n::text::kKindDecision);
  if (kind == "question") return i18n::Say(i18n::text::kKindQuestion);
  if (kind == "preference") return i18n::Say(i18n::text::kKindPreference);
  return i18n::Say(i18n::text::kKindReference);
}

std::string_view sourceTypeLabel(std::string_view type) {
  if (type == "pdf") return "PDF";
  if (type == "web" || type == "article") return i18n::Say(i18n::text::kSourceWeb);
  if (type == "file" || type == "folder") return i18n::Say(i18n::text::kSourceFiles);
  if (type == "message") return i18n::Say(i18n::text::kSourceMessage);
  if (type == "conversation") return i18n::Say(i18n::text::kSourceConversation);
  return i18n::Say(i18n::text::kSourceManual);
}

std::string pageIsland(const WikiPage& page) { return GraphHomeGroup(page.project_ids, page.tags); }
std::string legacyIsland(const KnowledgeItem& item) { return GraphHomeGroup(item.project_ids, item.tags); }

std::string compactGraphLabel(std::string_view text, size_t n) {
  const std::string joined = strings::Join(strings::Fields(text), " ");
  // The length is counted in characters, not bytes, and a text of exactly n characters is returned
  // uncut.
  if (strings::RuneCount(joined) <= n) return joined;
  size_t end = 0;
  // Adds up the byte sizes of the first n characters so that the cut never splits one. Four
  // Chinese characters of three bytes each give end = 12. The text is known to be longer than n,
  // so the loop cannot run past its end.
  for (size_t i = 0; i < n; ++i) end += strings::DecodeRune(joined, end).size;
  // The ellipsis comes on top of the n characters, so a cut label can be n + 1 long.
  return strings::Trimmed(std::string_view(joined).substr(0, end)) + "…";
}

// One shared id is enough. An empty list gives false, so an entity without sources never gets in,
// while an item without sources is not held to overlap a page.
bool intersectsGraphSources(std::span<const std::string> source_ids, const std::unordered_set<std::string>& referenced) {
  return std::ranges::any_of(source_ids, [&](const std::string& id) { return referenced.contains(id); });
}

GraphObjects buildGraphObjects(const GraphObjectInputs& in) {
  // The request pointer defaults to null and is read at once, so the caller has to set it.
  const GraphRequest& request = *in.request;
  const int64_t detail = request.detail;
  GraphObjects out;
  GraphNodes& nodes = out.nodes;
  std::unordered_map<std::string, int64_t> revision_counts;
  // Revisions are tallied at every detail level, so a page shows its count even where revision
  // nodes are not built.
  for (const WikiRevision& r : in.revisions) ++revision_counts[r.page_id];

  std::unordered_set<std::string> page_ids, page_sources, referenced, page_claims;
  // The sets are filled before the type filter is asked. Hiding wiki nodes therefore does not
  // change which sources, claims, revisions or items qualify.
  for (const WikiPage& p : in.pages) {
    page_ids.insert(p.id);
    page_sources.insert(p.source_ids.begin(), p.source_ids.end());
    referenced.insert(p.source_ids.begin(), p.source_ids.end());
    page_claims.insert(p.claim_ids.begin(), p.claim_ids.end());
    if (GraphTypeAllowed(request, "wiki")) {
      auto count = revision_counts.find(p.id);
      nodes.emplace(p.id, GraphPageNode(p, count == revision_counts.end() ? 0 : count->second));
    }
  }
  // All items count here, even those dropped later for overlapping a page. This must come before
  // the sources are chosen from the set.
  for (const KnowledgeItem& item : in.items) referenced.insert(item.source_ids.begin(), item.source_ids.end());

  if (detail >= 1) {
    // Sources go first because GraphEvidenceEdges looks them up in the node map; added later, they
    // would leave the objects below without edges.
    for (const Source& s : in.sources)
      if (GraphTypeAllowed(request, "source") && referenced.contains(s.id)) nodes.emplace(s.id, GraphSourceNode(s));
    for (const Entity& e : in.entities) {
      if (!GraphTypeAllowed(request, "entity") || !intersectsGraphSources(e.source_ids, referenced)) continue;
      nodes.emplace(e.id, GraphEntityNode(e));
      GraphEvidenceEdges(nodes, e.id, e.source_ids, {}, e.created_at, out.edges);
    }
    for (const WikiPage& p : in.pages) {
      auto node = nodes.find(p.id);
      // The page may be missing through the filter, or its id may belong to a node of another
      // kind; neither gets page edges.
      if (node == nodes.end() || node->second.type != "wiki") continue;
      GraphEvidenceEdges(nodes, p.id, p.source_ids, {}, p.created_at, out.edges);
    }
  }
  if (detail >= 2) {
    for (const Claim& c : in.claims) {
      // A claim needs both to be listed by one of the given pages and to be active.
      if (!GraphTypeAllowed(request, "claim") || !page_claims.contains(c.id) || c.lifecycle_state != "active") continue;
      nodes.emplace(c.id, GraphClaimNode(c));
      GraphEvidenceEdges(nodes, c.id, c.source_ids, c.evidence_ids, c.created_at, out.edges);
    }
  }
  if (detail >= 3) {
    for (const WikiRevision& r : in.revisions) {
      if (!GraphTypeAllowed(request, "revision") || !page_ids.contains(r.page_id)) continue;
      nodes.emplace(r.id, GraphRevisionNode(r));
      GraphEvidenceEdges(nodes, r.id, r.source_ids, r.evidence_ids, r.created_at, out.edges);
    }
  }
  for (const KnowledgeItem& item : in.items) {
    // An item that shares even one source with a page is left out: if a page cites s1, an item
    // citing s1 and s2 gets no node. This holds at every detail level.
    if (!GraphTypeAllowed(request, "knowledge") || intersectsGraphSources(item.source_ids, page_sources)) continue;
    nodes.emplace(item.id, GraphItemNode(item));
    if (detail >= 1) GraphEvidenceEdges(nodes, item.id, item.source_ids, item.evidence_ids, item.created_at, out.edges);
  }

  // Read from the finished node map, so pages that the filter left out are not in the set.
  std::unordered_set<std::string> wiki_nodes;
  for (const auto& [id, node] : nodes)
    if (node.type == "wiki") wiki_nodes.insert(id);
  std::vector<GraphEdge> related = projectWikiRelationshipEdges(in.pages, wiki_nodes);
  // Relationship edges are moved in last, after all evidence edges; the vector they came from is
  // not read again.
  out.edges.insert(out.edges.end(), std::make_move_iterator(related.begin()), std::make_move_iterator(related.end()));
  return out;
}

}  // namespace kestrune::knowledge::search
