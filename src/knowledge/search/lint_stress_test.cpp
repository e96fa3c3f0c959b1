// Lint runs racing each other over the same input: whichever commits first, every
// run answers with the one stored report, and the store keeps one report and one
// event per input.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "base/format.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/search_test_world.h"

namespace kestrune::knowledge::search {
namespace {

using testing::SearchWorld;

TEST(LintStress, RacingRunsOverOneInputShareOneReport) {
  SearchWorld world;
  world.AddSource("s1");
  world.AddPage(SearchWorld::Page("p-1", "harbour", {"s1"}), {});
  world.Commit();

  constexpr int kRounds = 6;
  constexpr int kRunners = 3;
  for (int round = 0; round < kRounds; ++round) {
    // A new claim each round gives a new input, so each round races for a new report.
    world.Add("claim", SearchWorld::MakeClaim(Sprintf("c-%d", round), "p-1", "harbour", "is", "calm", "s1"));
    world.Commit();
    std::barrier start(kRunners);
    std::vector<Result<WikiLintReport>> results(kRunners, Fail(Error::New("not run")));
    std::vector<std::thread> runners;
    for (int i = 0; i < kRunners; ++i) {
      runners.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = RunWikiLint(Context::Background(), world.service());
      });
    }
    for (std::thread& t : runners) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *results[0]) << "round " << round;
    }
    auto stored = world.store().Get("wiki_lint_report", results[0]->id);
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  auto reports = world.store().List("wiki_lint_report");
  ASSERT_TRUE(reports) << reports.error().Text();
  EXPECT_EQ(reports->size(), static_cast<size_t>(kRounds));
  auto events = listDecoded<KnowledgeEvent>(world.store(), "knowledge_event");
  ASSERT_TRUE(events) << events.error().Text();
  EXPECT_EQ(std::ranges::count(*events, std::string("lint"), &KnowledgeEvent::kind), kRounds);
}

}  // namespace
}  // namespace kestrune::knowledge::search
