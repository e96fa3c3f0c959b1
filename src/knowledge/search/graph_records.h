// The records of the focus graph: what the graph view asks for and what it gets
// back (nodes, edges, connected islands, the time span and one sentence of
// explanation). The desktop exchanges them with the page as JSON; every list of a
// response is written as [] when empty, so the page never meets a null list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace kestrune::knowledge::search {

inline constexpr std::string_view kGraphModeRelations = "relations";
inline constexpr std::string_view kGraphModeSources = "sources";
inline constexpr std::string_view kGraphModeTimeline = "timeline";

// The node types; an empty include list means all of them.
inline constexpr std::string_view kGraphNodeTypes[] = {"wiki", "knowledge", "source", "entity", "claim", "revision"};

struct GraphRequest {
  std::string center_id;
  std::string query;
  std::string project_id;
  std::string scope;
  std::string mode;
  int64_t depth = 0;
  int64_t detail = 0;
  int64_t limit = 0;
  bool hide_orphans = false;
  std::vector<std::string> include_types;
  bool include_archived = false;

  bool operator==(const GraphRequest&) const = default;
};
void to_json(Json& j, const GraphRequest& v);
Error FromJson(const Json& j, GraphRequest* out);

struct GraphNode {
  std::string id;
  std::string object_type;
  std::string type;
  std::string label;
  std::string subtitle;
  std::string description;
  std::string path;
  std::string island;  // the home group (project, topic or kind), not the connected island
  double x = 0;
  double y = 0;
  double size = 0;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  std::string conflict_state;
  std::string validity_state;
  std::string lifecycle_state;
  std::string assertion_state;
  int64_t source_count = 0;
  int64_t evidence_count = 0;
  int64_t revision_count = 0;
  std::vector<std::string> tags;

  bool operator==(const GraphNode&) const = default;
};
void to_json(Json& j, const GraphNode& v);
Error FromJson(const Json& j, GraphNode* out);

struct GraphEdge {
  std::string id;
  std::string from_id;
  std::string to_id;
  std::string type;
  std::string label;
  double confidence = 0;
  std::string state;  // "confirmed" or "inferred"
  std::vector<std::string> evidence_ids;
  std::optional<Time> created_at;
  bool directed = false;

  bool operator==(const GraphEdge&) const = default;
};
void to_json(Json& j, const GraphEdge& v);
Error FromJson(const Json& j, GraphEdge* out);

struct GraphIsland {
  std::string id;
  std::string label;
  std::vector<std::string> node_ids;  // ascending byte order
  double center_x = 0;
  double center_y = 0;
  int64_t knowledge = 0;  // members that are not sources
  int64_t sources = 0;

  bool operator==(const GraphIsland&) const = default;
};
void to_json(Json& j, const GraphIsland& v);
Error FromJson(const Json& j, GraphIsland* out);

struct GraphTimelineSummary {
  std::optional<Time> start_at;
  std::optional<Time> end_at;
  int64_t event_count = 0;  // every node, with or without a time

  bool operator==(const GraphTimelineSummary&) const = default;
};
void to_json(Json& j, const GraphTimelineSummary& v);
Error FromJson(const Json& j, GraphTimelineSummary* out);

struct GraphResponse {
  std::vector<GraphNode> nodes;  // ranking order (time order in timeline mode)
  std::vector<GraphEdge> edges;
  std::vector<GraphIsland> islands;  // largest first
  std::vector<std::string> list_order;  // ranking order in every mode
  std::string center_id;
  std::string mode;
  int64_t detail = 0;
  bool truncated = false;
  GraphTimelineSummary timeline;
  std::string explanation;

  bool operator==(const GraphResponse&) const = default;
};
void to_json(Json& j, const GraphResponse& v);
Error FromJson(const Json& j, GraphResponse* out);

}  // namespace kestrune::knowledge::search
