/*
 * Maps the graph's request and response records to JSON through one table of fields per record.
 * Each table pairs a key with a member and, where wanted, a rule for leaving the key out; the
 * macros at the end attach the tables to the types. GraphResponse holds the other response
 * records, so its JSON depends on their tables too. A member can be renamed freely as long as its
 * key string stays, while changing a key changes what clients read and write.
 */
#include "knowledge/search/graph_records.h"

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::knowledge::search {

namespace {

using json::Omit;

// Every request field has an omission rule, so a default request writes no keys. A depth or detail
// of 0 is dropped as well, and a reader cannot tell it from one that was never set.
constexpr auto kGraphRequestFields = json::Fields(
    json::Field{"centerId", &GraphRequest::center_id, Omit::kEmpty},
    json::Field{"query", &GraphRequest::query, Omit::kEmpty},
    json::Field{"projectId", &GraphRequest::project_id, Omit::kEmpty},
    json::Field{"scope", &GraphRequest::scope, Omit::kEmpty}, json::Field{"mode", &GraphRequest::mode, Omit::kEmpty},
    json::Field{"depth", &GraphRequest::depth, Omit::kZero}, json::Field{"detail", &GraphRequest::detail, Omit::kZero},
    json::Field{"limit", &GraphRequest::limit, Omit::kZero},
    json::Field{"hideOrphans", &GraphRequest::hide_orphans, Omit::kZero},
    json::Field{"includeTypes", &GraphRequest::include_types, Omit::kEmpty},
    json::Field{"includeArchived", &GraphRequest::include_archived, Omit::kZero});

// Position and size have no omission rule because 0 is a real value for them. Empty states and
// zero counts are dropped, so a source node does not carry keys that mean nothing for it. The two
// times are optional and vanish only when absent.
constexpr auto kGraphNodeFields = json::Fields(
    json::Field{"id", &GraphNode::id}, json::Field{"objectType", &GraphNode::object_type},
    json::Field{"type", &GraphNode::type}, json::Field{"label", &GraphNode::label},
    json::Field{"subtitle", &GraphNode::subtitle, Omit::kEmpty},
    json::Field{"description", &GraphNode::description, Omit::kEmpty},
    json::Field{"path", &GraphNode::path, Omit::kEmpty}, json::Field{"island", &GraphNode::island},
    json::Field{"x", &GraphNode::x}, json::Field{"y", &GraphNode::y}, json::Field{"size", &GraphNode::size},
    json::Field{"createdAt", &GraphNode::created_at, Omit::kAbsent},
    json::Field{"updatedAt", &GraphNode::updated_at, Omit::kAbsent},
    json::Field{"conflictState", &GraphNode::conflict_state, Omit::kEmpty},
    json::Field{"validityState", &GraphNode::validity_state, Omit::kEmpty},
    json::Field{"lifecycleState", &GraphNode::lifecycle_state, Omit::kEmpty},
    json::Field{"assertionState", &GraphNode::assertion_state, Omit::kEmpty},
    json::Field{"sourceCount", &GraphNode::source_count, Omit::kZero},
    json::Field{"evidenceCount", &GraphNode::evidence_count, Omit::kZero},
    json::Field{"revisionCount", &GraphNode::revision_count, Omit::kZero},
    json::Field{"tags", &GraphNode::tags, Omit::kEmpty});

// Confidence and direction are written even when 0 or false, so a client need not guess a default.
// Evidence ids are dropped when empty, as on the edges from pages to their sources.
constexpr auto kGraphEdgeFields = json::Fields(
    json::Field{"id", &GraphEdge::id}, json::Field{"fromId", &GraphEdge::from_id},
    json::Field{"toId", &GraphEdge::to_id}, json::Field{"type", &GraphEdge::type},
    json::Field{"label", &GraphEdge::label}, json::Field{"confidence", &GraphEdge::confidence},
    json::Field{"state", &GraphEdge::state}, json::Field{"evidenceIds", &GraphEdge::evidence_ids, Omit::kEmpty},
    json::Field{"createdAt", &GraphEdge::created_at, Omit::kAbsent}, json::Field{"directed", &GraphEdge::directed});

constexpr auto kGraphIslandFields = json::Fields(
    json::Field{"id", &GraphIsland::id}, json::Field{"label", &GraphIsland::label},
    json::Field{"nodeIds", &GraphIsland::node_ids}, json::Field{"centerX", &GraphIsland::center_x},
    json::Field{"centerY", &GraphIsland::center_y}, json::Field{"knowledge", &GraphIsland::knowledge},
    json::Field{"sources", &GraphIsland::sources});

// Nodes without times give just {"eventCount":2} for two nodes: both ends are dropped, the count
// stays.
constexpr auto kGraphTimelineSummaryFields = json::Fields(
    json::Field{"startAt", &GraphTimelineSummary::start_at, Omit::kAbsent},
    json::Field{"endAt", &GraphTimelineSummary::end_at, Omit::kAbsent},
    json::Field{"eventCount", &GraphTimelineSummary::event_count});

// Only the centre can be missing. The lists stay when empty and truncated stays when false, so a
// client can rely on those keys.
constexpr auto kGraphResponseFields = json::Fields(
    json::Field{"nodes", &GraphResponse::nodes}, json::Field{"edges", &GraphResponse::edges},
    json::Field{"islands", &GraphResponse::islands}, json::Field{"listOrder", &GraphResponse::list_order},
    json::Field{"centerId", &GraphResponse::center_id, Omit::kEmpty}, json::Field{"mode", &GraphResponse::mode},
    json::Field{"detail", &GraphResponse::detail}, json::Field{"truncated", &GraphResponse::truncated},
    json::Field{"timeline", &GraphResponse::timeline}, json::Field{"explanation", &GraphResponse::explanation});

}  // namespace

// Both macros take the same table, so a field added there reaches the plain JSON form and the wire
// form together. The wire form has its own type name, here "KnowledgeGraphRequest".
KESTRUNE_JSON_RECORD(GraphRequest, kGraphRequestFields, "GraphRequest")
KESTRUNE_WIRE_REQUEST(GraphRequest, kGraphRequestFields, "KnowledgeGraphRequest");
KESTRUNE_JSON_RECORD(GraphNode, kGraphNodeFields, "GraphNode")
KESTRUNE_JSON_RECORD(GraphEdge, kGraphEdgeFields, "GraphEdge")
KESTRUNE_JSON_RECORD(GraphIsland, kGraphIslandFields, "GraphIsland")
KESTRUNE_WIRE_RECORD(GraphNode, kGraphNodeFields, "KnowledgeGraphNode");
KESTRUNE_WIRE_RECORD(GraphEdge, kGraphEdgeFields, "KnowledgeGraphEdge");
KESTRUNE_WIRE_RECORD(GraphIsland, kGraphIslandFields, "KnowledgeGraphIsland");
// The summary gets a JSON record but no wire record of its own; it is used inside GraphResponse
// under "timeline".
KESTRUNE_JSON_RECORD(GraphTimelineSummary, kGraphTimelineSummaryFields, "GraphTimelineSummary")
KESTRUNE_JSON_RECORD(GraphResponse, kGraphResponseFields, "GraphResponse")
KESTRUNE_WIRE_RECORD(GraphResponse, kGraphResponseFields, "KnowledgeGraphResponse");

}  // namespace kestrune::knowledge::search
