// Selection: the centre and its neighbourhood, the text scores of a query, and the
// newest pages and items as seeds.
#include "knowledge/search/graph_selection.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::search {
namespace {

GraphNode SelNode(std::string id, std::string type = "wiki", std::string label = "") {
  GraphNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.label = std::move(label);
  return n;
}

GraphEdge SelEdge(std::string from, std::string to, double confidence = 1) {
  GraphEdge e;
  // The id is built first, because the moves below empty both strings.
  e.id = from + "-" + to;
  e.from_id = std::move(from);
  e.to_id = std::move(to);
  e.confidence = confidence;
  return e;
}

// A normalised request of the fields a case names.
GraphRequest SelRequest(std::string center, std::string query, int64_t depth, int64_t detail = 0) {
  GraphRequest r;
  r.center_id = std::move(center);
  r.query = std::move(query);
  r.depth = depth;
  r.detail = detail;
  r.mode = "relations";
  return r;
}

GraphNodes SelNodes(std::initializer_list<GraphNode> list) {
  GraphNodes out;
  for (const GraphNode& n : list) out.emplace(n.id, n);
  return out;
}

TEST(GraphSelection, TheCentreAndItsNeighbourhood) {
  GraphNodes nodes = SelNodes({SelNode("c"), SelNode("n1", "source"), SelNode("n2"), SelNode("weak"), SelNode("far")});
  // From c, n1 is reached against its edge's direction and scores 80 / 2 = 40. The edge to weak
  // has confidence 0, which counts as 0.2 and gives 8. n2 lies at hop 2 with 80 / 3, and far would
  // need a third hop, so it gets no score.
  std::vector<GraphEdge> edges = {SelEdge("n1", "c"), SelEdge("n1", "n2"), SelEdge("c", "weak", 0),
                                  SelEdge("n2", "far")};
  auto sel = selectGraphObjects(nodes, edges, SelRequest("  c\t", "", 2));
  ASSERT_TRUE(sel) << sel.error().Text();
  EXPECT_EQ(sel->center_id, "c");
  EXPECT_EQ(sel->scores, (GraphScores{{"c", 1000}, {"n1", 40}, {"n2", 80.0 / 3}, {"weak", 8}}));

  // The query "c" would take the query route, but the absent centre is checked first and fails.
  auto missing = selectGraphObjects(nodes, edges, SelRequest("absent", "c", 2));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "knowledge object not found");
}

TEST(GraphSelection, ABetterPathKeepsItsScore) {
  GraphScores scores = {{"a", 1000}};
  // b is reached at hop 2 over a sure edge and at hop 1 over a weak one: the best stays.
  std::vector<GraphEdge> edges = {SelEdge("a", "x"), SelEdge("x", "b"), SelEdge("a", "b", 0.1)};
  // Hop 1 gives b only 40 × 0.2 = 8, since 0.1 is lifted to 0.2; hop 2 through x raises it to
  // 26.7. The second hop also leads back to a, whose 1000 must stand.
  expandGraphNeighborhood(scores, "a", 2, edges);
  EXPECT_DOUBLE_EQ(scores.at("b"), 80.0 / 3);
  EXPECT_EQ(scores.at("a"), 1000);
}

TEST(GraphTextScore, TheFirstRuleThatAppliesScores) {
  // Label and subtitle join to "harbour tides wiki", 18 characters; the empty description must add
  // nothing, or the exact match below would fail.
  GraphNode n = SelNode("n", "wiki", "Harbour Tides");
  n.subtitle = "Wiki";
  EXPECT_EQ(graphTextScore("harbour tides wiki", n), 500);
  EXPECT_DOUBLE_EQ(graphTextScore("tides", n), 260 + 80.0 / 18);
  GraphNode tagged = SelNode("t", "wiki", "Lighthouse");
  // The blank tag must not count, so the query below finds two tags and scores 206.
  tagged.tags = {"Storm", "fog", " "};
  EXPECT_DOUBLE_EQ(graphTextScore("storm and fog warnings", tagged), 150 + 28 * 2);
  // The phrase as a whole is not in the text, but two of its three words are: 53.3.
  EXPECT_DOUBLE_EQ(graphTextScore("harbour ships wiki", n), 80.0 * 2 / 3);
  EXPECT_EQ(graphTextScore("ships", n), 0);
  EXPECT_EQ(graphTextScore("anything", SelNode("blank")), 0);
  // Length is counted in characters, not bytes: four here, so the score is 280.
  GraphNode han = SelNode("h", "wiki", "潮汐港口");
  EXPECT_DOUBLE_EQ(graphTextScore("港口", han), 260 + 80.0 / 4);
}

TEST(GraphSelection, AQueryCentresOnItsBestMatch) {
  GraphNodes nodes = SelNodes({SelNode("b", "wiki", "Harbour"), SelNode("a", "wiki", "Harbour"),
                               SelNode("x", "source", "Notes"), SelNode("y", "wiki", "Other")});
  // Depth 4 is cut to 2 for a query. x does not match but is one hop from a, hence 40; y has
  // neither match nor edge and stays out.
  auto sel = selectGraphObjects(nodes, std::vector<GraphEdge>{SelEdge("a", "x")}, SelRequest("", "  HARBOUR ", 4));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->center_id, "a");  // equal scores: the smaller id
  EXPECT_EQ(sel->scores, (GraphScores{{"a", 500}, {"b", 500}, {"x", 40}}));
  // A query without matches succeeds with an empty selection; it does not fall back to the newest
  // pages.
  auto none = selectGraphObjects(nodes, std::vector<GraphEdge>{SelEdge("a", "x")}, SelRequest("", "lighthouse", 2));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->scores.empty());
  EXPECT_EQ(none->center_id, "");
}

TEST(GraphSelection, OnlyPagesAndItemsAreDefaultSeeds) {
  GraphNodes nodes = SelNodes({SelNode("s1", "source"), SelNode("s2", "source")});
  // With no seed there is nothing to walk from, so the edge between the two sources brings in
  // neither, even above detail 0.
  auto sel = selectGraphObjects(nodes, std::vector<GraphEdge>{SelEdge("s1", "s2")}, SelRequest("", "", 2, 1));
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->scores.empty());
  EXPECT_EQ(sel->center_id, "");
}

TEST(GraphSelection, TheNewest180AreSeedsAboveDetailZero) {
  GraphNodes nodes;
  for (int i = 0; i < 200; ++i) {
    GraphNode n = SelNode(Sprintf("n-%03d", i), i % 2 ? "wiki" : "knowledge");
    // Each node is a minute newer than the one before, which makes n-199 the newest and n-020 the
    // 180th.
    n.created_at = Time::Date(2026, 1, 1, 0, 0, 0, 0).Add(std::chrono::minutes(i));
    nodes.emplace(n.id, n);
  }
  nodes.emplace("src", SelNode("src", "source"));
  // Both edges touch n-199, so src and n-000 can be reached in one hop from the top seed.
  std::vector<GraphEdge> edges = {SelEdge("n-199", "src"), SelEdge("n-000", "n-199")};

  auto all = selectGraphObjects(nodes, edges, SelRequest("", "", 2, 0));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->scores.size(), 200u);  // every page and item, nothing expanded
  EXPECT_EQ(all->center_id, "n-199");
  EXPECT_DOUBLE_EQ(all->scores.at("n-000"), 100.0 / 200);

  // The mode is relations, so the walks take one hop although the depth is 4.
  auto some = selectGraphObjects(nodes, edges, SelRequest("", "", 4, 1));
  ASSERT_TRUE(some);
  EXPECT_EQ(some->center_id, "n-199");
  EXPECT_EQ(some->scores.at("n-199"), 100);
  EXPECT_DOUBLE_EQ(some->scores.at("n-020"), 100.0 / 180);
  EXPECT_FALSE(some->scores.contains("n-019"));
  EXPECT_EQ(some->scores.at("src"), 40);  // one hop from a seed
  EXPECT_EQ(some->scores.at("n-000"), 40);  // too old to be a seed, one hop from one
  // The 180 seeds plus src and n-000.
  EXPECT_EQ(some->scores.size(), 182u);
}

TEST(GraphSelection, NewestSeedsOfEqualTimeGoByID) {
  // No node has a time, so all tie and the list order b, a, c must not show in the result. Pages
  // and items are ranked together: c, a knowledge item, simply comes third.
  GraphNodes nodes = SelNodes({SelNode("b"), SelNode("a"), SelNode("c", "knowledge")});
  auto sel = selectGraphObjects(nodes, {}, SelRequest("", "", 2, 0));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->center_id, "a");
  EXPECT_EQ(sel->scores, (GraphScores{{"a", 100}, {"b", 50}, {"c", 100.0 / 3}}));
}

}  // namespace
}  // namespace kestrune::knowledge::search
