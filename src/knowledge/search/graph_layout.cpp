/*
 * Works out sizes, places, islands and the time span from the nodes and edges it is given, without
 * a store or randomness. Places come from hashes of the id, so they do not depend on which other
 * nodes are shown; the timeline layout replaces them with places that depend on order. Islands are
 * found by union-find over node positions and then sorted, so their order does not depend on the
 * order of the edges.
 */
#include "knowledge/search/graph_layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>

#include "base/format.h"
#include "base/hash.h"
#include "knowledge/ids.h"
#include "i18n/shown.h"

namespace kestrune::knowledge::search {

namespace {

// The ring is a distance from the centre of a drawing that is 1 wide and 1 high.
struct GraphTypeShape {
  std::string_view type;
  double base_size;
  double ring;
};
// The outermost ring, 0.46, plus its band can pass 0.5, so such a place may need clamping to stay
// inside the drawing.
constexpr GraphTypeShape kGraphTypeShapes[] = {
    {"wiki", 11, 0.22},   {"knowledge", 9, 0.26}, {"source", 7, 0.42},
    {"entity", 6.5, 0.34}, {"claim", 5.2, 0.30},  {"revision", 4.6, 0.46},
};

GraphTypeShape GraphShapeOf(std::string_view type) {
  for (const GraphTypeShape& s : kGraphTypeShapes)
    if (s.type == type) return s;
  // An unknown type has no base size and no ring: its node is as large as its links make it and
  // lies within 0.14 of the centre.
  return {type, 0, 0};
}

// Union-find over node positions; a root's parent is itself.
struct GraphIslandSets {
  std::vector<size_t> parent;
  explicit GraphIslandSets(size_t n) : parent(n) {
    for (size_t i = 0; i < n; ++i) parent[i] = i;
  }
  // The first loop finds the root; the second points each node on the way straight at it, so later
  // calls are short. With 3 → 2 → 1 and root 1, Find(3) leaves both 2 and 3 pointing at 1.
  size_t Find(size_t i) {
    size_t root = i;
    while (parent[root] != root) root = parent[root];
    while (parent[i] != root) i = std::exchange(parent[i], root);
    return root;
  }
};

// The first member (in byte order) that is a page or an item names the island by
// its first tag or its label; an island of neither is numbered.
std::string graphIslandLabel(std::span<const std::string> sorted_ids,
                             const std::unordered_map<std::string_view, const GraphNode*>& by_id, size_t index) {
  for (const std::string& id : sorted_ids) {
    // The ids come from the same nodes as the map; an id missing from it would throw.
    const GraphNode& n = *by_id.at(id);
    if (n.type != "wiki" && n.type != "knowledge") continue;
    return n.tags.empty() ? n.label : n.tags.front();
  }
  // Positions count from 0 but names from 1, so the first island is shown as 1.
  return i18n::SayF(i18n::text::kGraphIslandFmt, index + 1);
}

}  // namespace

uint32_t stableHash(std::string_view text) { return Fnv1a32(text); }

double stableAngle(std::string_view id) {
  // A remainder of 2500 gives a quarter turn, π ÷ 2. Different ids can share an angle.
  return static_cast<double>(stableHash(id) % 10000) * kGraphTwoPi / 10000;
}

double graphClamp(double v) { return std::clamp(v, 0.04, 0.96); }

Time graphNodeTime(const GraphNode& node) {
  if (node.created_at) return *node.created_at;
  if (node.updated_at) return *node.updated_at;
  return Time{};
}

double graphNodeSize(std::string_view type, int64_t degree, int64_t evidence_count) {
  // The square roots make early links count most. A wiki page with 4 links and 9 pieces of
  // evidence grows by 1.7 × 2 + 3 = 6.4 and has size 17.4; the cap holds such a page to 23.
  const double grow = 1.7 * std::sqrt(static_cast<double>(degree)) + std::sqrt(static_cast<double>(evidence_count));
  return GraphShapeOf(type).base_size + std::min(12.0, grow);
}

std::pair<double, double> deterministicGraphPosition(std::string_view id, std::string_view type) {
  // The suffix gives a second hash, so the distance is not tied to the angle. An entity with a
  // band of 500 lies at 0.34 + 0.07 = 0.41 from the centre.
  const double band = static_cast<double>(stableHash(std::string(id) + "-radius") % 1000);
  const double r = GraphShapeOf(type).ring + 0.14 * band / 1000;
  const double a = stableAngle(id);
  return {graphClamp(std::cos(a) * r + 0.5), graphClamp(std::sin(a) * r + 0.5)};
}

void layoutGraphTimeline(std::vector<GraphNode>& nodes) {
  std::ranges::stable_sort(nodes, [](const GraphNode& a, const GraphNode& b) {
    return graphNodeTime(a).Before(graphNodeTime(b));
  });
  const double n = static_cast<double>(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Dividing by n + 1 keeps both ends off the border: three nodes lie at 0.25, 0.5 and 0.75. The
    // spacing is by rank, not by the time between nodes.
    nodes[i].x = static_cast<double>(i + 1) / (n + 1);
    nodes[i].y = 0.5 + 0.2 * std::sin(stableAngle(nodes[i].id));
  }
}

std::vector<GraphIsland> connectedGraphIslands(std::span<const GraphNode> nodes, std::span<const GraphEdge> edges) {
  // The keys are views of the nodes' own ids, so the nodes must stay unchanged while the maps are
  // in use.
  std::unordered_map<std::string_view, size_t> index;
  std::unordered_map<std::string_view, const GraphNode*> by_id;
  for (size_t i = 0; i < nodes.size(); ++i) {
    index.emplace(nodes[i].id, i);
    by_id.emplace(nodes[i].id, &nodes[i]);
  }
  GraphIslandSets sets(nodes.size());
  for (const GraphEdge& e : edges) {
    auto from = index.find(e.from_id), to = index.find(e.to_id);
    // An edge with an end outside the nodes is skipped rather than joined to anything.
    if (from == index.end() || to == index.end()) continue;
    const size_t a = sets.Find(from->second), b = sets.Find(to->second);
    // Joins the roots, not the two nodes: linking a node directly would cut it off from the rest
    // of its group.
    if (a != b) sets.parent[b] = a;
  }
  std::vector<std::vector<std::string>> groups;
  std::unordered_map<size_t, size_t> group_of_root;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // groups.size() is the place the next group would take. It is stored only when the root is
    // new, and the group is then added at that place.
    auto [it, added] = group_of_root.emplace(sets.Find(i), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(nodes[i].id);
  }
  // Must come before the groups are ordered, because the tie between equal sizes is settled by
  // front(), which has to be the smallest id. No group is empty, so front() is valid.
  for (auto& g : groups) std::ranges::sort(g);
  std::ranges::stable_sort(groups, [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() > b.size() : a.front() < b.front();
  });

  std::vector<GraphIsland> out;
  out.reserve(groups.size());
  const double c = static_cast<double>(groups.size());
  for (size_t m = 0; m < groups.size(); ++m) {
    GraphIsland island;
    std::vector<std::string_view> parts(groups[m].begin(), groups[m].end());
    // Made from the sorted member ids, so the same members give the same island id whatever order
    // the nodes came in.
    island.id = stableID("island", parts);
    island.label = graphIslandLabel(groups[m], by_id, m);
    // Islands are spread evenly round an ellipse. The first lies at (0.8, 0.5), and with two the
    // second lies at (0.2, 0.5).
    const double angle = static_cast<double>(m) * kGraphTwoPi / c;
    island.center_x = 0.3 * std::cos(angle) + 0.5;
    island.center_y = 0.25 * std::sin(angle) + 0.5;
    // Whatever is not a source counts as knowledge, entities and claims included.
    for (const std::string& id : groups[m]) ++(by_id.at(id)->type == "source" ? island.sources : island.knowledge);
    // The move comes last, because parts, the label and the counts all read these ids.
    island.node_ids = std::move(groups[m]);
    out.push_back(std::move(island));
  }
  return out;
}

GraphTimelineSummary graphTimeline(std::span<const GraphNode> nodes) {
  GraphTimelineSummary s;
  s.event_count = static_cast<int64_t>(nodes.size());
  for (const GraphNode& n : nodes) {
    const Time t = graphNodeTime(n);
    // An undated node does not stretch the span, though event_count includes it.
    if (t.IsZero()) continue;
    // Two separate checks, so a single dated node sets both the start and the end.
    if (!s.start_at || t.Before(*s.start_at)) s.start_at = t;
    if (!s.end_at || t.After(*s.end_at)) s.end_at = t;
  }
  return s;
}

}  // namespace kestrune::knowledge::search
