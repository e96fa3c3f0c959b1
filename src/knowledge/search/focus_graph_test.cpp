// The whole focus graph over a real store: the request's defaults and bounds, the
// project scope, relation edges, truncation, orphans, the empty graph's exact bytes,
// and what governance hides never becoming a node.
#include "knowledge/search/focus_graph.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "knowledge/search/graph_layout.h"
#include "knowledge/search/search_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsFocusGraph =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using knowledge::testing::WorldTime;
using testing::SearchWorld;

// Leaves depth, limit, scope and centre at the request's own initial values, so a test sets just
// what it is about.
GraphRequest Graph(std::string mode = "", int64_t detail = 0) {
  GraphRequest r;
  r.mode = std::move(mode);
  r.detail = detail;
  return r;
}

// Passes the numbers on unbounded, so out-of-range values reach normalizeGraphRequest.
GraphRequest Bounded(std::string mode, int64_t depth, int64_t detail, int64_t limit) {
  GraphRequest r = Graph(std::move(mode), detail);
  r.depth = depth;
  r.limit = limit;
  return r;
}

// Sorted, so a test compares which nodes are shown without depending on their rank or layout.
std::vector<std::string> NodeIDs(const GraphResponse& g) {
  std::vector<std::string> out;
  for (const GraphNode& n : g.nodes) out.push_back(n.id);
  std::ranges::sort(out);
  return out;
}

// Left in response order, unlike NodeIDs, because the order shows which duplicate was kept.
std::vector<std::string> EdgeIDs(const GraphResponse& g) {
  std::vector<std::string> out;
  for (const GraphEdge& e : g.edges) out.push_back(e.id);
  return out;
}

GraphResponse MustGraph(SearchWorld& world, const GraphRequest& request) {
  auto g = FocusGraph(world.service(), request);
  // The error text is read only if the check fails. The failure does not stop the test: an empty
  // graph comes back, so a caller that indexes into the lists should assert their size first.
  EXPECT_TRUE(g) << g.error().Text();
  return g ? *g : GraphResponse{};
}

Relation GraphRelation(std::string id, std::string from, std::string to, std::string type = "mentions",
                       std::string state = "confirmed") {
  Relation r = knowledge::testing::ValidRelation(std::move(id));
  r.from_id = std::move(from);
  r.to_id = std::move(to);
  r.type = std::move(type);
  r.state = std::move(state);
  // A fixed value, so a test can tell that the edge carries the relation's confidence over.
  r.confidence = 0.7;
  return r;
}

TEST(FocusGraphRequest, DefaultsAndBounds) {
  // The rows cover both sides of each bound. In the second, depth 9 drops to 4, detail -1 rises to
  // 0 and limit 100000 drops to 2500. In the fourth, sources mode lifts detail 0 to 1 while a
  // limit of exactly 2500 stays. In the last, a limit of -5 takes the default 360.
  struct Case {
    GraphRequest in;
    std::string mode;
    int64_t depth, detail, limit;
  } cases[] = {
      {Bounded("", 0, 0, 0), "relations", 2, 0, 360},
      {Bounded("timeline", 9, -1, 100000), "timeline", 4, 0, 2500},
      {Bounded("relations", 3, 7, 1), "relations", 3, 3, 1},
      {Bounded("sources", 1, 0, 2500), "sources", 1, 1, 2500},
      {Bounded("sources", 4, 2, -5), "sources", 4, 2, 360},
  };
  for (const Case& c : cases) {
    auto r = normalizeGraphRequest(c.in);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->depth, c.depth) << c.mode;
    EXPECT_EQ(r->detail, c.detail) << c.mode;
    EXPECT_EQ(r->limit, c.limit) << c.mode;
  }
  EXPECT_EQ(normalizeGraphRequest(Graph("graph")).error().Text(), R"(unsupported graph mode "graph")");
  // The quoted form escapes a quote inside the mode, so the message stays unambiguous.
  EXPECT_EQ(normalizeGraphRequest(Graph("a\"b")).error().Text(), R"(unsupported graph mode "a\"b")");
}

TEST(FocusGraphRequest, RelationLabels) {
  // The last pair has no entry in the label table, so the type itself comes back.
  const std::pair<std::string, std::string> labels[] = {
      {"mentions", "提及"},   {"supports", "来源"},   {"supported_by", "来源"},          {"derived_from", "来源"},
      {"supersedes", "取代"}, {"contradicts", "冲突"}, {"supersedes_revision", "取代"}, {"has_revision", "版本"},
      {"contains_claim", "包含陈述"}, {"cites", "cites"}};
  for (const auto& [type, label] : labels) EXPECT_EQ(relationLabel(type), label) << type;
  // These two are the undirected types; "mentions" stands for the rest.
  EXPECT_FALSE(isDirectedRelation("related_to"));
  EXPECT_FALSE(isDirectedRelation("shared_topic"));
  EXPECT_TRUE(isDirectedRelation("mentions"));
}

TEST(FocusGraphRequest, LabelsAndTheSummaryInEnglish) {
  // The label table is static, yet the swap takes effect, because the text is looked up at each
  // call.
  i18n::testing::ScopedInterface english(i18n::English());
  EXPECT_EQ(relationLabel("supported_by"), "source");
  EXPECT_EQ(relationLabel("contains_claim"), "contains claim");
  EXPECT_EQ(relationLabel("cites"), "cites");
  // Detail 1 picks the second label; the counts are passed straight in, so no store is needed.
  EXPECT_EQ(graphExplanation(1, 4, 3),
            "Showing wiki pages, sources and entities: 4 nodes and 3 traceable links. Zoom in to open more layers.");
}

TEST(FocusGraph, AnEmptyStoreGivesAnEmptyGraph) {
  SearchWorld world;
  // The mode is checked before anything is read, so it fails even with nothing stored.
  auto wrong = FocusGraph(world.service(), Graph("graph"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), R"(unsupported graph mode "graph")");
  GraphResponse g = MustGraph(world, Graph());
  EXPECT_EQ(g.explanation, "当前展示 Wiki 主页面：0 个节点、0 条可追溯关系。缩放时可继续展开语义层级。");
  // Compared byte for byte: empty lists are written as [], while the centre and the timeline's
  // start and end have no value and leave no key.
  EXPECT_EQ(MustMarshal(Json(g)),
            R"({"nodes":[],"edges":[],"islands":[],"listOrder":[],"mode":"relations","detail":0,"truncated":false,)"
            R"("timeline":{"eventCount":0},"explanation":"当前展示 Wiki 主页面：0 个节点、0 条可追溯关系。缩放时可继续展开语义层级。"})");
  // Asks for detail 0, but sources mode raises it to 1, and the explanation must describe the
  // raised level.
  GraphResponse sources = MustGraph(world, Graph("sources", 0));
  EXPECT_EQ(sources.mode, "sources");
  EXPECT_EQ(sources.detail, 1);
  EXPECT_EQ(sources.explanation, "当前展示 Wiki、来源与实体：0 个节点、0 条可追溯关系。缩放时可继续展开语义层级。");
}

// Two projects' pages and items and one shared source.
class FocusGraphWorld : public ::testing::Test {
 protected:
  // The times 4, 5 and 6 are all different, so ordering by time has no ties: item-tide is the
  // newest and wiki-harbour the oldest. Both pages rest on s1 and the item on s2.
  FocusGraphWorld() {
    world_.AddSource("s1");
    world_.AddSource("s2");
    WikiPage harbour = SearchWorld::Page("wiki-harbour", "Harbour", {"s1"}, WorldTime(4));
    harbour.project_ids = {"project-a"};
    harbour.created_at = WorldTime(4);
    // This claim has no node at detail 0 or 1, which the tests on relation ends and on a missing
    // centre rely on.
    world_.AddPage(harbour, {SearchWorld::MakeClaim("claim-1", "", "harbour", "opens", "at six", "s1")});
    WikiPage lighthouse = SearchWorld::Page("wiki-lighthouse", "Lighthouse", {"s1"}, WorldTime(5));
    lighthouse.project_ids = {"project-b"};
    lighthouse.created_at = WorldTime(5);
    world_.AddPage(lighthouse, {});
    KnowledgeItem note = SearchWorld::Item("item-tide", "Tide table", "tides at dawn", {"s2"}, WorldTime(6));
    note.project_ids = {"project-b"};
    note.created_at = WorldTime(6);
    world_.Add("knowledge_item", note);
    world_.Commit();
  }
  SearchWorld world_;
};

TEST_F(FocusGraphWorld, TheProjectScope) {
  // No project and no scope: nothing is restricted.
  GraphRequest r = Graph();
  EXPECT_EQ(NodeIDs(MustGraph(world_, r)), (std::vector<std::string>{"item-tide", "wiki-harbour", "wiki-lighthouse"}));
  r.project_id = "project-b";
  // The project id is still set here, so three nodes prove that the scope overrides it.
  r.scope = "all_knowledge";
  EXPECT_EQ(MustGraph(world_, r).nodes.size(), 3u);
  r.scope = "current_project";
  EXPECT_EQ(NodeIDs(MustGraph(world_, r)), (std::vector<std::string>{"item-tide", "wiki-lighthouse"}));
  // An empty id under the current-project scope restricts nothing, so all three nodes return.
  r.project_id = "";
  EXPECT_EQ(MustGraph(world_, r).nodes.size(), 3u);
}

TEST_F(FocusGraphWorld, RelationEdges) {
  world_.Add("relation", GraphRelation("rel-1", "wiki-harbour", "wiki-lighthouse"));
  world_.Add("relation", GraphRelation("rel-2", "wiki-harbour", "wiki-lighthouse"));  // same key: dropped
  world_.Add("relation", GraphRelation("rel-3", "wiki-lighthouse", "wiki-harbour"));  // the reverse: kept
  world_.Add("relation", GraphRelation("rel-4", "wiki-harbour", "item-tide", "contradicts", "rejected"));
  world_.Add("relation", GraphRelation("rel-5", "wiki-harbour", "claim-1", "contains_claim"));  // no claim node at 0
  world_.Add("relation", GraphRelation("rel-6", "item-tide", "wiki-harbour", "related_to", "inferred"));
  world_.Commit();
  GraphResponse g = MustGraph(world_, Graph());
  // Of the six relations, rel-2 repeats rel-1's key, rel-4 is rejected and rel-5 lacks a claim
  // node. The other three stay in the order they were added.
  EXPECT_EQ(EdgeIDs(g), (std::vector<std::string>{"rel-1", "rel-3", "rel-6"}));
  const GraphEdge& e = g.edges[0];
  EXPECT_EQ(e.label, "提及");
  EXPECT_EQ(e.confidence, 0.7);
  EXPECT_EQ(e.state, "confirmed");
  EXPECT_TRUE(e.directed);
  // The third edge is rel-6, whose type related_to has no direction.
  EXPECT_FALSE(g.edges[2].directed);
  EXPECT_EQ(g.explanation, "当前展示 Wiki 主页面：3 个节点、3 条可追溯关系。缩放时可继续展开语义层级。");
  // rel-1 joins the two pages and rel-6 ties the item to one of them, so all three nodes form one
  // group.
  ASSERT_EQ(g.islands.size(), 1u);

  // At detail 2 the claim is a node and its relation is drawn.
  GraphResponse claims = MustGraph(world_, Graph("relations", 2));
  EXPECT_NE(std::ranges::find(claims.edges, std::string("rel-5"), &GraphEdge::id), claims.edges.end());
}

TEST_F(FocusGraphWorld, SourcesModeKeepsOnlyEdgesThatTouchASource) {
  // Joins two pages and no source, so it must not appear below.
  world_.Add("relation", GraphRelation("rel-1", "wiki-harbour", "wiki-lighthouse"));
  world_.Commit();
  GraphResponse g = MustGraph(world_, Graph("sources", 0));
  EXPECT_EQ(g.detail, 1);
  // Without this, the loop would pass on a graph with no edges at all.
  ASSERT_FALSE(g.edges.empty());
  for (const GraphEdge& e : g.edges) {
    // These edges were not stored by the test: they are built from the records' source ids and
    // have the source at the "to" end.
    EXPECT_EQ(e.type, "supported_by") << e.id;
    EXPECT_TRUE(e.to_id == "s1" || e.to_id == "s2") << e.id;
  }
  // Filtering the edges does not remove nodes: both pages and the item are still shown.
  EXPECT_EQ(NodeIDs(g), (std::vector<std::string>{"item-tide", "s1", "s2", "wiki-harbour", "wiki-lighthouse"}));
}

TEST_F(FocusGraphWorld, TheCentreAloneWithinALimitOfOne) {
  GraphRequest r = Graph("relations", 1);
  // The spaces around the id are deliberate: the centre must still be found, and the response
  // gives the id without them.
  r.center_id = " wiki-harbour ";
  r.limit = 1;
  GraphResponse g = MustGraph(world_, r);
  EXPECT_EQ(NodeIDs(g), std::vector<std::string>{"wiki-harbour"});
  EXPECT_EQ(g.center_id, "wiki-harbour");
  EXPECT_TRUE(g.truncated);
  // The centre's neighbours fell to the limit, and an edge needs both ends shown.
  EXPECT_TRUE(g.edges.empty());
  EXPECT_EQ(g.list_order, std::vector<std::string>{"wiki-harbour"});

  // A limit of 0 becomes 360, so everything fits, and the centre must still come first.
  r.limit = 0;
  GraphResponse all = MustGraph(world_, r);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.nodes.front().id, "wiki-harbour");
  EXPECT_EQ(all.list_order.front(), "wiki-harbour");

  r.center_id = "claim-1";  // stored, but no node at detail 1
  // A centre that is stored but is not a node at this detail is an error, not an empty graph.
  EXPECT_EQ(FocusGraph(world_.service(), r).error().Text(), "knowledge object not found");
}

TEST_F(FocusGraphWorld, HiddenOrphansLeaveAnEdgelessCentreAlone) {
  GraphRequest r = Graph();
  r.center_id = "item-tide";
  // At detail 0 no source is a node, so item-tide has no edge, and it stays just because it is the
  // centre.
  r.hide_orphans = true;
  GraphResponse g = MustGraph(world_, r);
  EXPECT_EQ(NodeIDs(g), std::vector<std::string>{"item-tide"});
  EXPECT_FALSE(g.truncated);
  // Without a centre, the newest nodes without an edge go.
  world_.Add("relation", GraphRelation("rel-1", "wiki-harbour", "wiki-lighthouse"));
  world_.Commit();
  r.center_id.clear();
  g = MustGraph(world_, r);
  // With no centre given, the newest node is taken as one. That exempts item-tide from the orphan
  // rule, while the two pages stay through rel-1.
  EXPECT_EQ(g.center_id, "item-tide");
  EXPECT_EQ(NodeIDs(g), (std::vector<std::string>{"item-tide", "wiki-harbour", "wiki-lighthouse"}));
  // Now item-tide is neither the centre nor linked, so it goes.
  r.center_id = "wiki-harbour";
  r.mode = "timeline";
  g = MustGraph(world_, r);
  EXPECT_EQ(NodeIDs(g), (std::vector<std::string>{"wiki-harbour", "wiki-lighthouse"}));
}

TEST_F(FocusGraphWorld, TheTimelineOrdersNodesButNotTheList) {
  GraphRequest r = Graph("timeline", 0);
  GraphResponse g = MustGraph(world_, r);
  // The checks below index three nodes, so a shorter list has to stop the test here.
  ASSERT_EQ(g.nodes.size(), 3u);
  // Ranked newest first; laid out earliest first.
  EXPECT_EQ(g.list_order, (std::vector<std::string>{"item-tide", "wiki-lighthouse", "wiki-harbour"}));
  const std::vector<Time> times = {graphNodeTime(g.nodes[0]), graphNodeTime(g.nodes[1]), graphNodeTime(g.nodes[2])};
  EXPECT_TRUE(std::ranges::is_sorted(times, [](const Time& a, const Time& b) { return a.Before(b); }));
  // The first of three nodes lies at 1 ÷ (3 + 1).
  EXPECT_DOUBLE_EQ(g.nodes[0].x, 0.25);
  ASSERT_TRUE(g.timeline.start_at && g.timeline.end_at);
  EXPECT_EQ(g.timeline.event_count, 3);
}

TEST_F(FocusGraphWorld, WhatGovernanceHidesIsNeverANode) {
  // May be read but not indexed; search needs both.
  world_.AddSource("s-closed", {"read"});
  // Both operations are allowed, so what hides this source is its PDF text: one letter and five
  // replacement characters.
  world_.AddSource("s-pdf", {"read", "index"}, "", "pdf", "x\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  // The item itself is ordinary: it disappears because its one source is hidden, as do the next
  // item and page.
  world_.Add("knowledge_item", SearchWorld::Item("item-closed", "Closed", "closed body", {"s-closed"}));
  world_.Add("knowledge_item", SearchWorld::Item("item-pdf", "Scanned", "garbled", {"s-pdf"}));
  world_.AddPage(SearchWorld::Page("wiki-pdf", "Scanned page", {"s-pdf"}), {});
  world_.AddPage(SearchWorld::Page("wiki-gone", "Removed page", {"s2"}), {});
  // wiki-gone rests on the readable source s2 and claim-1 on s1, so the deletion job alone
  // accounts for their absence.
  world_.Add("deletion_job", knowledge::testing::WorldJob("deletion-1", {"wiki-gone", "claim-1"}));
  world_.Commit();
  // Claims are not nodes at the low levels in any case, so the higher ones are what prove that
  // claim-1 is hidden.
  for (int64_t detail = 0; detail <= 3; ++detail) {
    GraphResponse g = MustGraph(world_, Graph("relations", detail));
    for (std::string hidden :
         std::vector<std::string>{"s-closed", "s-pdf", "item-closed", "item-pdf", "wiki-pdf", "wiki-gone", "claim-1"}) {
      EXPECT_EQ(std::ranges::find(g.nodes, hidden, &GraphNode::id), g.nodes.end()) << hidden << " at " << detail;
    }
    // An ordinary page must still be there, or an empty graph would pass the checks above.
    EXPECT_NE(std::ranges::find(g.nodes, std::string("wiki-harbour"), &GraphNode::id), g.nodes.end());
  }
  GraphRequest r = Graph("relations", 3);
  r.center_id = "wiki-gone";
  // Asking for a hidden page gives the same error as asking for an object with no node, so the
  // answer does not reveal that it exists.
  EXPECT_EQ(FocusGraph(world_.service(), r).error().Text(), "knowledge object not found");
}

}  // namespace
}  // namespace kestrune::knowledge::search
