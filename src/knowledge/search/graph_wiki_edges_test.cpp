// Inferred wiki relationships: the features of titles and tags, the three pair
// scores, the cap on common features, the four-edge limit per page, and a result
// that does not depend on the order of the pages.
#include "knowledge/search/graph_wiki_edges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/format.h"
#include "knowledge/ids.h"
#include "knowledge/validation_fixtures.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsGraphWikiEdges =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

WikiPage EdgePage(std::string id, std::string title, std::vector<std::string> tags = {}) {
  WikiPage p = knowledge::testing::ValidWikiPage(std::move(id));
  p.title = std::move(title);
  p.tags = std::move(tags);
  return p;
}

std::unordered_set<std::string> NodesOf(const std::vector<WikiPage>& pages) {
  std::unordered_set<std::string> out;
  for (const WikiPage& p : pages) out.insert(p.id);
  return out;
}

std::vector<GraphEdge> EdgesOf(const std::vector<WikiPage>& pages) {
  return projectWikiRelationshipEdges(pages, NodesOf(pages));
}

std::vector<std::pair<std::string, std::string>> PairsOf(const std::vector<GraphEdge>& edges) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const GraphEdge& e : edges) out.emplace_back(e.from_id, e.to_id);
  std::ranges::sort(out);
  return out;
}

std::vector<std::string> KeysOf(const GraphFeatures& f) {
  std::vector<std::string> out;
  for (const auto& [key, weight] : f) out.push_back(key);
  return out;
}

TEST(GraphTextFeatures, HanWindowsAndWords) {
  EXPECT_EQ(KeysOf(graphTextFeatures("知识图谱")),
            (std::vector<std::string>{"han:图谱", "han:知识", "han:知识图", "han:识图", "han:识图谱"}));
  EXPECT_EQ(KeysOf(graphTextFeatures("a B html PDF Markdown x1 Ünïcode 图")),
            (std::vector<std::string>{"word:x1", "word:ünïcode"}));
  // A word ends where Han begins.
  EXPECT_EQ(KeysOf(graphTextFeatures("api接口")), (std::vector<std::string>{"han:接口", "word:api"}));
  GraphFeatures page = wikiRelationshipFeatures(EdgePage("p", "Harbour notes", {" Harbour ", "", "潮汐"}));
  EXPECT_EQ(page, (GraphFeatures{{"han:潮汐", 2.5}, {"tag:harbour", 4}, {"tag:潮汐", 4}, {"word:harbour", 2.5},
                                 {"word:notes", 1}}));
}

TEST(WikiRelationshipEdges, TheSameOneWordTitleJoinsAtFullConfidence) {
  std::vector<WikiPage> pages = {EdgePage("p-2", "Harbour"), EdgePage("p-1", "harbour")};
  pages[0].created_at = Time::Date(2026, 3, 4, 0, 0, 0, 0);
  pages[1].created_at = Time::Date(2026, 3, 2, 0, 0, 0, 0);
  std::vector<GraphEdge> edges = EdgesOf(pages);
  ASSERT_EQ(edges.size(), 1u);
  const GraphEdge& e = edges[0];
  EXPECT_EQ(e.id, stableID("edge", {"p-1", "related_to", "p-2"}));
  EXPECT_EQ(e.from_id, "p-1");
  EXPECT_EQ(e.to_id, "p-2");
  EXPECT_EQ(e.type, "related_to");
  EXPECT_EQ(e.label, "相关主题");
  EXPECT_DOUBLE_EQ(e.confidence, 0.9);
  EXPECT_EQ(e.state, "inferred");
  EXPECT_TRUE(e.evidence_ids.empty());
  EXPECT_EQ(e.created_at, pages[0].created_at);
  EXPECT_FALSE(e.directed);
}

TEST(WikiRelationshipEdges, AShareOneCharacterTagScoresTheTagScore) {
  WikiPage a = EdgePage("p-1", "alpha", {"x"});
  WikiPage b = EdgePage("p-2", "beta", {"X"});
  GraphFeatures fa = wikiRelationshipFeatures(a), fb = wikiRelationshipFeatures(b);
  EXPECT_DOUBLE_EQ(weightedGraphFeatureJaccard(fa, fb), 4.0 / 6.0);
  EXPECT_EQ(sharedGraphFeatureScore(fa, fb), 0);
  EXPECT_DOUBLE_EQ(sharedWikiTagScore(a.tags, b.tags, {{"x", 2}}, 8), 0.78);
  EXPECT_EQ(sharedWikiTagScore(a.tags, b.tags, {{"x", 9}}, 8), 0);
  std::vector<GraphEdge> edges = EdgesOf({a, b});
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_NEAR(edges[0].confidence, 0.823, 1e-12);
}

TEST(WikiRelationshipScores, EmptyAndSharedFeatures) {
  GraphFeatures none;
  GraphFeatures three{{"word:a1", 1}, {"word:b1", 1}, {"word:c1", 1}};
  GraphFeatures wide{{"word:a1", 1}, {"word:b1", 1}, {"word:c1", 1}, {"word:d1", 1}};
  EXPECT_EQ(weightedGraphFeatureJaccard(none, three), 0);
  EXPECT_EQ(weightedGraphFeatureJaccard(three, none), 0);
  EXPECT_DOUBLE_EQ(weightedGraphFeatureJaccard(three, wide), 0.75);
  EXPECT_DOUBLE_EQ(sharedGraphFeatureScore(three, wide), 0.8);  // r = 3 / min(3, 4)
  EXPECT_EQ(sharedGraphFeatureScore({{"word:a1", 1}, {"word:b1", 1}}, wide), 0);  // two keys are too few
  // Three shared keys among 33 on either side: a share of 3 ÷ 33 is too small.
  GraphFeatures left = three, right = three;
  for (int i = 0; i < 30; ++i) {
    left[Sprintf("word:l%d", i)] = 1;
    right[Sprintf("word:r%d", i)] = 1;
  }
  EXPECT_EQ(sharedGraphFeatureScore(left, right), 0);
  left.erase("word:l0");  // 3 ÷ 32 is still too small; 3 ÷ 25 is not
  for (int i = 1; i < 8; ++i) left.erase(Sprintf("word:l%d", i));
  EXPECT_DOUBLE_EQ(sharedGraphFeatureScore(left, right), 0.45 + 0.35 * (3.0 / 25.0));
  EXPECT_EQ(sharedGraphFeatureScore(three, GraphFeatures{}), 0);
  EXPECT_EQ(maxInt(8, 12), 12);
  EXPECT_EQ(maxInt(8, 3), 8);
}

// A tag on more pages than the cap adds nothing: its tag score is gone and so is
// its "tag:" key; the cap is 8 up to 66 pages, then 12 at 100.
TEST(WikiRelationshipEdges, FeaturesOfTooManyPagesAreDropped) {
  struct Case {
    int pages, tagged;
    bool joined;
  } cases[] = {{20, 8, true}, {20, 9, false}, {100, 12, true}, {100, 13, false}};
  for (const Case& c : cases) {
    std::vector<WikiPage> pages;
    for (int i = 0; i < c.pages; ++i) {
      pages.push_back(EdgePage(Sprintf("p-%03d", i), Sprintf("title%d", i)));
      if (i < c.tagged) pages.back().tags = {"x"};
    }
    EXPECT_EQ(EdgesOf(pages).empty(), !c.joined) << c.pages << " pages, " << c.tagged << " tagged";
  }
}

TEST(WikiRelationshipEdges, APageKeepsItsFourStrongestEdges) {
  // The hub shares two title words and a tag with each of p-1..p-4 (shared score
  // 0.8) and only a tag with p-5 (0.78).
  std::vector<WikiPage> pages = {
      EdgePage("hub", "alpha beta gamma delta epsilon zeta eta theta", {"a", "b", "c", "d", "e"}),
      EdgePage("p-1", "alpha beta", {"a"}),   EdgePage("p-2", "gamma delta", {"b"}),
      EdgePage("p-3", "epsilon zeta", {"c"}), EdgePage("p-4", "eta theta", {"d"}),
      EdgePage("p-5", "omega", {"e"}),
  };
  std::vector<GraphEdge> edges = EdgesOf(pages);
  EXPECT_EQ(PairsOf(edges), (std::vector<std::pair<std::string, std::string>>{
                                {"hub", "p-1"}, {"hub", "p-2"}, {"hub", "p-3"}, {"hub", "p-4"}}));
  for (const GraphEdge& e : edges) EXPECT_DOUBLE_EQ(e.confidence, 0.55 + 0.35 * 0.8);
}

TEST(WikiRelationshipEdges, APartnerAtFourEdgesTakesNoMore) {
  // Five pages of one title join each other first (score 1), four edges each; the
  // lone page that shares their tag (0.78) finds them all full.
  std::vector<WikiPage> pages = {EdgePage("lone", "solitary", {"f"})};
  for (int i = 0; i < 5; ++i) pages.push_back(EdgePage(Sprintf("g-%d", i), "tidewater", {"f"}));
  std::vector<GraphEdge> edges = EdgesOf(pages);
  EXPECT_EQ(edges.size(), 10u);
  for (const GraphEdge& e : edges) {
    EXPECT_NE(e.from_id, "lone");
    EXPECT_NE(e.to_id, "lone");
  }
}

TEST(WikiRelationshipEdges, APageWithoutANodeTakesNoPart) {
  std::vector<WikiPage> pages = {EdgePage("p-1", "harbour"), EdgePage("p-2", "harbour"), EdgePage("p-3", "harbour")};
  std::vector<GraphEdge> edges = projectWikiRelationshipEdges(pages, {"p-1", "p-3"});
  EXPECT_EQ(PairsOf(edges), (std::vector<std::pair<std::string, std::string>>{{"p-1", "p-3"}}));
}

TEST(WikiRelationshipEdges, TheOrderOfThePagesDoesNotMatter) {
  // Words and tags drawn from vocabularies wide enough that most stay under the cap.
  const std::vector<std::string> han = {"潮汐", "港口", "灯塔", "海湾"};
  std::mt19937 rng(20261220);
  std::vector<WikiPage> pages;
  for (int i = 0; i < 60; ++i) {
    std::string title;
    for (int w = 0; w < 1 + static_cast<int>(rng() % 3); ++w) title += Sprintf("word%d ", rng() % 40);
    if (rng() % 4 == 0) title += han[rng() % han.size()];
    std::vector<std::string> page_tags;
    for (int t = 0; t < static_cast<int>(rng() % 3); ++t) page_tags.push_back(Sprintf(" Tag%d", rng() % 15));
    pages.push_back(EdgePage(Sprintf("p-%02d", i), title, page_tags));
  }
  const std::vector<GraphEdge> want = EdgesOf(pages);
  ASSERT_FALSE(want.empty());
  for (int round = 0; round < 20; ++round) {
    std::ranges::shuffle(pages, rng);
    ASSERT_EQ(EdgesOf(pages), want) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::search
