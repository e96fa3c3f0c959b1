// Graph nodes by level of detail and type filter, their evidence edges, labels and
// home groups.
#include "knowledge/search/graph_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsGraphNodes =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using knowledge::testing::WorldTime;

// Two pages over "s-page", an item over "s-item", one over "s-page" too, an entity,
// two claims (one listed by a page, one not), revisions and an unreferenced source.
struct NodeFixture {
  // Build passes views of these vectors, so a test can change a record first and the next Build
  // sees it.
  std::vector<WikiPage> pages;
  std::vector<Source> sources;
  std::vector<Claim> claims;
  std::vector<Entity> entities;
  std::vector<WikiRevision> revisions;
  std::vector<KnowledgeItem> items;

  // The locals p, c and item are copied by push_back, so changing one afterwards does not touch
  // the records already stored.
  NodeFixture() {
    for (const char* id : {"s-page", "s-item", "s-alone"}) sources.push_back(knowledge::testing::WorldSource(id));
    WikiPage p = knowledge::testing::ValidWikiPage("wiki-1");
    p.title = "Harbour";
    p.source_ids = {"s-page"};
    // Both claims are listed by wiki-1, but only "claim-listed" is active, so the other one tests
    // the lifecycle condition.
    p.claim_ids = {"claim-listed", "claim-retired"};
    pages.push_back(p);
    p.id = "wiki-2";
    p.title = "Tides";
    // With the list cleared, no page lists "claim-unlisted", and wiki-2 still cites "s-page" like
    // wiki-1.
    p.claim_ids = {};
    pages.push_back(p);
    // No page cites "s-item", so this item becomes a node; "item-shared" below cites the pages'
    // own source and never does.
    KnowledgeItem item = knowledge::testing::WorldItem("item-own", {"s-item"}, {"ev-item"});
    item.kind = "decision";
    items.push_back(item);
    items.push_back(knowledge::testing::WorldItem("item-shared", {"s-page"}, {"ev-page"}));
    Entity e = knowledge::testing::ValidEntity("entity-1");
    e.source_ids = {"s-item"};
    entities.push_back(e);
    // "s-alone" is cited by no page or item, so neither this entity nor that source appears at any
    // detail level.
    Entity stray = knowledge::testing::ValidEntity("entity-stray");
    stray.source_ids = {"s-alone"};
    entities.push_back(stray);
    Claim c = knowledge::testing::ValidClaim("claim-listed", "wiki-1");
    c.source_ids = {"s-page"};
    claims.push_back(c);
    c.id = "claim-retired";
    c.lifecycle_state = "archived";
    claims.push_back(c);
    // This claim is active again but unlisted. Each of the two rejected claims thus fails exactly
    // one condition, and a test shows which check was lost.
    c.id = "claim-unlisted";
    c.lifecycle_state = "active";
    claims.push_back(c);
    WikiRevision r = knowledge::testing::ValidWikiRevision("rev-1", "wiki-1");
    r.title = "Harbour";
    r.revision = 3;
    r.source_ids = {"s-page"};
    r.evidence_ids = {"ev-page"};
    revisions.push_back(r);
    // Its page is not among the pages, so this revision stays out even at detail 3.
    revisions.push_back(knowledge::testing::ValidWikiRevision("rev-other", "wiki-gone"));
  }
  // Leaving out types means no filter. The request is a local whose address is handed over, which
  // is enough because buildGraphObjects finishes with it before returning.
  GraphObjects Build(int64_t detail, std::vector<std::string> types = {}) {
    GraphRequest request;
    request.detail = detail;
    request.include_types = std::move(types);
    return buildGraphObjects({.pages = pages,
                              .sources = sources,
                              .claims = claims,
                              .entities = entities,
                              .revisions = revisions,
                              .items = items,
                              .request = &request});
  }
};

// The nodes sit in an ordered map, so the ids come out sorted and the expected lists must be
// written in that order.
std::vector<std::string> IDsOf(const GraphObjects& g) {
  std::vector<std::string> out;
  for (const auto& [id, node] : g.nodes) out.push_back(id);
  return out;
}

// Edges keep the order in which they were made, so comparing these keys also checks the sequence:
// entities, pages, claims, revisions, items, then relationships.
std::vector<std::string> EdgeKeys(const GraphObjects& g) {
  std::vector<std::string> out;
  for (const GraphEdge& e : g.edges) out.push_back(e.from_id + ">" + e.type + ">" + e.to_id);
  return out;
}

TEST(GraphNodes, EachDetailAddsItsKinds) {
  NodeFixture fx;
  // Each level keeps the nodes of the one before. Level 0 has no source nodes and so no evidence
  // edges, level 1 adds sources and entities, level 2 claims and level 3 revisions.
  struct Case {
    int64_t detail;
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
  } cases[] = {
      {0, {"item-own", "wiki-1", "wiki-2"}, {"wiki-1>related_to>wiki-2"}},
      {1,
       {"entity-1", "item-own", "s-item", "s-page", "wiki-1", "wiki-2"},
       {"entity-1>supported_by>s-item", "wiki-1>supported_by>s-page", "wiki-2>supported_by>s-page",
        "item-own>supported_by>s-item", "wiki-1>related_to>wiki-2"}},
      {2,
       {"claim-listed", "entity-1", "item-own", "s-item", "s-page", "wiki-1", "wiki-2"},
       {"entity-1>supported_by>s-item", "wiki-1>supported_by>s-page", "wiki-2>supported_by>s-page",
        "claim-listed>supported_by>s-page", "item-own>supported_by>s-item", "wiki-1>related_to>wiki-2"}},
      {3,
       {"claim-listed", "entity-1", "item-own", "rev-1", "s-item", "s-page", "wiki-1", "wiki-2"},
       {"entity-1>supported_by>s-item", "wiki-1>supported_by>s-page", "wiki-2>supported_by>s-page",
        "claim-listed>supported_by>s-page", "rev-1>supported_by>s-page", "item-own>supported_by>s-item",
        "wiki-1>related_to>wiki-2"}},
  };
  fx.pages[1].title = "harbour";  // the two pages are related
  for (const Case& c : cases) {
    // Build starts from empty output each time, so one fixture can serve all the levels.
    GraphObjects g = fx.Build(c.detail);
    EXPECT_EQ(IDsOf(g), c.nodes) << "detail " << c.detail;
    EXPECT_EQ(EdgeKeys(g), c.edges) << "detail " << c.detail;
  }
}

// The item filter still knows the pages' sources because they are gathered before the type filter
// is applied, which is why "item-shared" stays out when only "knowledge" is asked for.
TEST(GraphNodes, TheTypeFilterBuildsOnlyItsKinds) {
  NodeFixture fx;
  // Without wiki nodes, the item over a page's source is still no node.
  EXPECT_EQ(IDsOf(fx.Build(3, {"knowledge"})), std::vector<std::string>{"item-own"});
  // Claims without source nodes have no evidence edges.
  GraphObjects g = fx.Build(2, {"wiki", "claim"});
  EXPECT_EQ(IDsOf(g), (std::vector<std::string>{"claim-listed", "wiki-1", "wiki-2"}));
  // Only evidence edges are ruled out, since both pages are nodes here and may still be related to
  // each other.
  EXPECT_TRUE(std::ranges::none_of(g.edges, [](const GraphEdge& e) { return e.type == "supported_by"; }));
}

TEST(GraphNodes, NodeFieldsPerKind) {
  NodeFixture fx;
  // claims[0] is "claim-listed". The stray spaces and the tab check that the label is made of
  // single-spaced words, "opens at six".
  fx.claims[0].value = "  opens   at\tsix  ";
  GraphObjects g = fx.Build(3);
  // at() throws if the node is missing, so the test stops there instead of comparing the fields of
  // an empty node.
  const GraphNode& page = g.nodes.at("wiki-1");
  EXPECT_EQ(page.object_type, "wiki_page");
  EXPECT_EQ(page.type, "wiki");
  EXPECT_EQ(page.subtitle, "Wiki");
  EXPECT_EQ(page.label, "Harbour");
  EXPECT_EQ(page.path, "page");
  EXPECT_EQ(page.island, "global");
  // Only "rev-1" belongs to this page; "rev-other" is tallied under "wiki-gone".
  EXPECT_EQ(page.revision_count, 1);
  EXPECT_EQ(page.source_count, 1);
  EXPECT_EQ(page.lifecycle_state, "active");
  const GraphNode& item = g.nodes.at("item-own");
  EXPECT_EQ(item.subtitle, "决策");
  EXPECT_EQ(item.evidence_count, 1);
  const GraphNode& source = g.nodes.at("s-item");
  EXPECT_EQ(source.island, "sources");
  EXPECT_EQ(source.subtitle, "项目文件");
  EXPECT_EQ(g.nodes.at("entity-1").island, "entities");
  const GraphNode& claim = g.nodes.at("claim-listed");
  EXPECT_EQ(claim.label, "opens at six");
  EXPECT_EQ(claim.subtitle, "p");
  EXPECT_EQ(claim.island, "claims");
  const GraphNode& rev = g.nodes.at("rev-1");
  EXPECT_EQ(rev.label, "Harbour · v3");
  EXPECT_EQ(rev.subtitle, "Wiki 修订");
  EXPECT_EQ(rev.updated_at, rev.created_at);
  // The projection searches by from_id. "rev-1" cites a single source, so its first edge is its
  // only one.
  const GraphEdge& evidence = *std::ranges::find(g.edges, std::string("rev-1"), &GraphEdge::from_id);
  EXPECT_EQ(evidence.id, stableID("edge", {"rev-1", "supported_by", "s-page"}));
  EXPECT_EQ(evidence.label, "来源");
  EXPECT_EQ(evidence.confidence, 1);
  EXPECT_EQ(evidence.state, "confirmed");
  EXPECT_EQ(evidence.evidence_ids, std::vector<std::string>{"ev-page"});
  EXPECT_TRUE(evidence.directed);
  // Pages pass no evidence ids to their edges. The first edge from wiki-1 is an evidence edge,
  // because relationship edges come after all of those.
  EXPECT_TRUE(std::ranges::find(g.edges, std::string("wiki-1"), &GraphEdge::from_id)->evidence_ids.empty());
}

TEST(GraphLabels, KindsSourceTypesAndCompactLabels) {
  // "howto" is a kind the code does not know, so it checks the fallback label; "manual" does the
  // same for source types below.
  const std::pair<std::string, std::string> kinds[] = {{"fact", "事实"},     {"note", "笔记"},     {"concept", "概念"},
                                                       {"decision", "决策"}, {"question", "问题"}, {"preference", "偏好"},
                                                       {"howto", "参考"}};
  for (const auto& [kind, label] : kinds) EXPECT_EQ(kindLabel(kind), label) << kind;
  const std::pair<std::string, std::string> types[] = {
      {"pdf", "PDF"},           {"web", "网页与文章"},     {"article", "网页与文章"}, {"file", "项目文件"},
      {"folder", "项目文件"},   {"message", "消息来源"},   {"conversation", "会话来源"}, {"manual", "手动知识"}};
  for (const auto& [type, label] : types) EXPECT_EQ(sourceTypeLabel(type), label) << type;

  EXPECT_EQ(compactGraphLabel("  a   b\t c  ", 54), "a b c");
  // Exactly at the limit nothing is cut and no ellipsis is added.
  const std::string exact(54, 'x');
  EXPECT_EQ(compactGraphLabel(exact, 54), exact);
  EXPECT_EQ(compactGraphLabel(std::string(60, 'w'), 54), std::string(54, 'w') + "…");
  // This makes 53 + 1 + 6 = 60 characters, so the first 54 are the 53 letters and the space.
  std::string sixty = std::string(53, 'y') + " " + std::string(6, 'z');
  EXPECT_EQ(compactGraphLabel(sixty, 54), std::string(53, 'y') + "…");  // the cut ends in a space, trimmed
  // Six characters are cut to four, which shows that the limit counts characters: four bytes would
  // end inside the second one.
  EXPECT_EQ(compactGraphLabel("潮汐港口灯塔", 4), "潮汐港口…");
}

TEST(GraphLabels, HomeGroups) {
  WikiPage p = knowledge::testing::ValidWikiPage("wiki-1");
  p.project_ids = {"project-b", "project-a"};
  p.tags = {"harbour"};
  // The first project listed wins, not the smallest id. The prefix is added even though the id
  // already begins with "project-", hence the doubled word.
  EXPECT_EQ(pageIsland(p), "project-project-b");
  // Projects must be cleared before tags can decide the group.
  p.project_ids.clear();
  p.tags = {" Harbour ", "tides"};
  // The tag is hashed with its spaces and capital letter, so a differently written "harbour" would
  // be another group.
  EXPECT_EQ(pageIsland(p), "topic-" + stableID("tag", {" Harbour "}));
  p.tags.clear();
  EXPECT_EQ(pageIsland(p), "global");
  KnowledgeItem item = knowledge::testing::ValidKnowledgeItem("item-1");
  item.project_ids = {};
  item.tags = {"tides"};
  // Items follow the same rule as pages.
  EXPECT_EQ(legacyIsland(item), "topic-" + stableID("tag", {"tides"}));
}

}  // namespace
}  // namespace kestrune::knowledge::search
