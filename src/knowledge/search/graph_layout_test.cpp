// Node sizes and places, the timeline axis, connected islands with their labels,
// and the time span of the nodes.
#include "knowledge/search/graph_layout.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"
#include "base/hash.h"
#include "knowledge/ids.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsGraphLayout =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

// The label falls back to n.id, not to id, because id has already been moved from when the label
// is set.
GraphNode LayoutNode(std::string id, std::string type, std::vector<std::string> tags = {}, std::string label = "") {
  GraphNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.tags = std::move(tags);
  n.label = label.empty() ? n.id : std::move(label);
  return n;
}

// The edge id is built before from and to are moved; the other way round it would be joined from
// emptied strings.
GraphEdge LayoutEdge(std::string from, std::string to) {
  GraphEdge e;
  e.id = from + "-" + to;
  e.from_id = std::move(from);
  e.to_id = std::move(to);
  return e;
}

TEST(GraphLayout, PositionsAreFixedAndInsideTheSquare) {
  for (const char* type : {"wiki", "knowledge", "source", "entity", "claim", "revision", "other"}) {
    for (int i = 0; i < 300; ++i) {
      const std::string id = Sprintf("%s-%d", type, i);
      auto [x, y] = deterministicGraphPosition(id, type);
      EXPECT_EQ(deterministicGraphPosition(id, type), std::make_pair(x, y));
      EXPECT_TRUE(x >= 0.04 && x <= 0.96 && y >= 0.04 && y <= 0.96) << id << " " << x << "," << y;
      if (std::string_view(type) == "other") {
        // A type without a band of its own lands in a disc of radius 0.14 about the centre; the
        // 1e-12 only absorbs rounding.
        EXPECT_LE(std::hypot(x - 0.5, y - 0.5), 0.14 + 1e-12) << id;
      }
    }
  }
  // The angle and the band follow from the id's hash alone.
  const double a = static_cast<double>(Fnv1a32("wiki-1") % 10000) * 6.283185307179586 / 10000;
  // The hash is cut to 10000 steps of a full turn, so a remainder of 2500 would be a quarter turn.
  EXPECT_DOUBLE_EQ(stableAngle("wiki-1"), a);
  // The radius hashes the id with "-radius" added, so it does not simply follow the angle. The
  // remainder runs from 0 to 999: 0 gives 0.22, 500 gives 0.29, and 0.36 is never quite reached.
  const double r = 0.22 + 0.14 * static_cast<double>(stableHash("wiki-1-radius") % 1000) / 1000;
  EXPECT_EQ(deterministicGraphPosition("wiki-1", "wiki"),
            std::make_pair(graphClamp(std::cos(a) * r + 0.5), graphClamp(std::sin(a) * r + 0.5)));
}

TEST(GraphLayout, Sizes) {
  EXPECT_DOUBLE_EQ(graphNodeSize("source", 4, 0), 10.4);
  EXPECT_DOUBLE_EQ(graphNodeSize("wiki", 100, 100), 23);
  EXPECT_DOUBLE_EQ(graphNodeSize("claim", 0, 4), 7.2);
  EXPECT_DOUBLE_EQ(graphNodeSize("other", 1, 0), 1.7);
}

TEST(GraphLayout, TheTimelineOrdersByTimeAndKeepsTiesInOrder) {
  std::vector<GraphNode> one = {LayoutNode("only", "wiki")};
  layoutGraphTimeline(one);
  EXPECT_EQ(one[0].x, 0.5);
  // The sine keeps a lone node's y between 0.3 and 0.7, whatever its id.
  EXPECT_DOUBLE_EQ(one[0].y, 0.5 + 0.2 * std::sin(stableAngle("only")));

  std::vector<GraphNode> nodes = {LayoutNode("late", "wiki"), LayoutNode("tie-b", "wiki"), LayoutNode("tie-a", "wiki"),
                                  LayoutNode("none", "wiki")};
  nodes[0].created_at = Time::Date(2026, 3, 5, 0, 0, 0, 0);
  nodes[1].updated_at = Time::Date(2026, 3, 2, 0, 0, 0, 0);  // no creation time: the update time counts
  nodes[2].created_at = Time::Date(2026, 3, 2, 0, 0, 0, 0);
  // The call reorders the vector itself, so from here an index means a place in time: nodes[3] is
  // "late", no longer "none".
  layoutGraphTimeline(nodes);
  std::vector<std::string> order;
  for (const GraphNode& n : nodes) order.push_back(n.id);
  // A node with no time at all comes first. The two equal times stay in the order given, tie-b
  // before tie-a, where sorting by id would swap them.
  EXPECT_EQ(order, (std::vector<std::string>{"none", "tie-b", "tie-a", "late"}));
  EXPECT_DOUBLE_EQ(nodes[3].x, 0.8);
}

TEST(GraphIslands, ConnectedGroupsLargestFirst) {
  std::vector<GraphNode> nodes = {LayoutNode("c", "source"), LayoutNode("b", "wiki"), LayoutNode("a", "source"),
                                  LayoutNode("d", "knowledge")};
  // Without edges each node is an island of its own.
  EXPECT_EQ(connectedGraphIslands(nodes, {}).size(), 4u);

  // Nodes b and d share no edge and are joined only through c, while a stays alone.
  std::vector<GraphEdge> edges = {LayoutEdge("b", "c"), LayoutEdge("c", "d")};
  std::vector<GraphIsland> islands = connectedGraphIslands(nodes, edges);
  ASSERT_EQ(islands.size(), 2u);
  // Members come back sorted by id, though the nodes were given as c, b, a, d; the island's id is
  // made from that sorted list.
  EXPECT_EQ(islands[0].node_ids, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(islands[0].id, stableID("island", {"b", "c", "d"}));
  // The page b and the item d both count as knowledge.
  EXPECT_EQ(islands[0].knowledge, 2);
  EXPECT_EQ(islands[0].sources, 1);
  EXPECT_EQ(islands[0].label, "b");
  // Centres lie on a circle of radius 0.3 about 0.5. The first of two islands is at angle 0, so x
  // is 0.3 + 0.5 = 0.8; the second is half a turn on, at 0.2.
  EXPECT_DOUBLE_EQ(islands[0].center_x, 0.8);
  EXPECT_DOUBLE_EQ(islands[0].center_y, 0.5);
  EXPECT_EQ(islands[1].node_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(islands[1].label, "知识岛 2");  // sources only
  EXPECT_DOUBLE_EQ(islands[1].center_x, 0.3 * std::cos(6.283185307179586 / 2) + 0.5);
}

TEST(GraphIslands, TheFirstPageOrItemNamesTheIsland) {
  GraphNode page = LayoutNode("p", "wiki", {"harbour", "tides"}, "Harbour page");
  GraphNode item = LayoutNode("q", "knowledge", {}, "Tide note");
  GraphNode src = LayoutNode("a-source", "source");
  std::vector<GraphEdge> edges = {LayoutEdge("p", "q"), LayoutEdge("q", "a-source")};
  // "a-source" sorts first but is a source, so it is passed over. Next comes p, whose first tag is
  // preferred to its label.
  EXPECT_EQ(connectedGraphIslands(std::vector<GraphNode>{page, item, src}, edges).at(0).label, "harbour");
  page.id = "r";
  // The edge must follow the new id, or the page would drop out of the island. With the page now
  // sorting after q, the item names the island, and having no tags it gives its label.
  edges[0].from_id = "r";
  EXPECT_EQ(connectedGraphIslands(std::vector<GraphNode>{page, item, src}, edges).at(0).label, "Tide note");
}

TEST(GraphTimeline, TheSpanOfTheNodesTimes) {
  std::vector<GraphNode> nodes = {LayoutNode("a", "wiki"), LayoutNode("b", "wiki")};
  GraphTimelineSummary none = graphTimeline(nodes);
  EXPECT_FALSE(none.start_at || none.end_at);
  // Nodes without times are still counted as events.
  EXPECT_EQ(none.event_count, 2);
  EXPECT_EQ(MustMarshal(Json(none)), R"({"eventCount":2})");
  nodes[0].created_at = Time::Date(2026, 3, 4, 0, 0, 0, 0);
  nodes[1].updated_at = Time::Date(2026, 3, 1, 0, 0, 0, 0);
  // The third node has no times: it raises the count to 3 and leaves both ends of the span alone.
  nodes.push_back(LayoutNode("c", "wiki"));
  GraphTimelineSummary span = graphTimeline(nodes);
  EXPECT_EQ(span.start_at, nodes[1].updated_at);
  EXPECT_EQ(span.end_at, nodes[0].created_at);
  EXPECT_EQ(span.event_count, 3);
}

}  // namespace
}  // namespace kestrune::knowledge::search
