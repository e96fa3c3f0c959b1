// Focus graphs beside commits: threads draw graphs while a writer adds pages one
// commit at a time; every answer succeeds, holds a prefix of the pages written (the
// lists as they were read) and draws no edge to a node it does not hold.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/format.h"
#include "knowledge/search/focus_graph.h"
#include "knowledge/search/search_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::SearchWorld;

TEST(FocusGraphStress, GraphsBesideCommitsSeeWholeLists) {
  SearchWorld world;
  world.AddSource("s1");
  world.Commit();
  constexpr int kPages = 16;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kPages; ++i) {
      WikiPage page = SearchWorld::Page(Sprintf("p-%02d", i), Sprintf("harbour %d", i), {"s1"});
      world.AddPage(page, {SearchWorld::MakeClaim(Sprintf("c-%02d", i), "", "harbour", "is", "calm", "s1")});
      world.Commit();
    }
    done = true;
  });
  std::atomic<int> drawn{0};
  auto reader = [&](int64_t detail) {
    while (!done || drawn < 4) {
      GraphRequest r;
      r.detail = detail;
      auto g = FocusGraph(world.service(), r);
      ASSERT_TRUE(g) << g.error().Text();
      std::set<std::string> ids, pages;
      for (const GraphNode& n : g->nodes) {
        ids.insert(n.id);
        if (n.type == "wiki") pages.insert(n.id);
      }
      int k = 0;
      for (const std::string& id : pages) EXPECT_EQ(id, Sprintf("p-%02d", k++));
      for (const GraphEdge& e : g->edges) EXPECT_TRUE(ids.contains(e.from_id) && ids.contains(e.to_id)) << e.id;
      ++drawn;
    }
  };
  std::thread a(reader, 0), b(reader, 2);
  writer.join();
  a.join();
  b.join();
  GraphRequest all;
  all.detail = 2;
  auto last = FocusGraph(world.service(), all);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(std::ranges::count(last->nodes, std::string("wiki"), &GraphNode::type), kPages);
}

}  // namespace
}  // namespace kestrune::knowledge::search
