// Alias saves racing on threads of one process: each claims one shared term for a
// canonical term of its own while readers expand the term groups; afterwards exactly
// one rule governs each term, and every other save failed with the conflict or, after
// its attempts, with the store's stale error.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "base/format.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/intent.h"

namespace kestrune::knowledge::capture {
namespace {

TEST(AliasStress, ThreadsClaimingOneTermLeaveOneGovernor) {
  testing::CaptureWorld world;
  ASSERT_TRUE(world.Capture(testing::FileRequest("Material saved before the race.")));
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  std::vector<std::vector<std::string>> outcomes(kThreads, std::vector<std::string>(kRounds));
  std::atomic<bool> done{false};
  std::atomic<int> doubly_governed{0};
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        AliasRuleRequest request{.id = "",
                                 .canonical = Sprintf("term-%d-%d", round, index),
                                 .aliases = {Sprintf("shared-%d", round)},
                                 .active = true};
        auto saved = SaveAliasRule(world.service(), Context::Background(), request);
        outcomes[index][round] = saved ? "saved" : saved.error().Text();
      }
    });
  }
  // A reader expanding queries (and parsing requests) while the saves run never sees
  // a term in two groups of rules.
  std::thread reader([&] {
    start.arrive_and_wait();
    while (!done.load()) {
      const AliasGroups groups = activeAliases(world.service());
      for (int round = 0; round < kRounds; ++round) {
        int holders = 0;
        for (const auto& [key, terms] : groups)
          holders += containsFold(terms, Sprintf("shared-%d", round)) ? 1 : 0;
        if (holders > 1) doubly_governed.fetch_add(1);
      }
      (void)ParseKnowledgeIntent("帮我检索知识库里跟部署相关的资料", true);
    }
  });
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(doubly_governed.load(), 0);

  auto rules = ListAliasRules(world.service());
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  std::map<int, std::string> governor;
  for (const AliasRule& rule : *rules) {
    for (int round = 0; round < kRounds; ++round) {
      if (!containsFold(*rule.aliases, Sprintf("shared-%d", round))) continue;
      EXPECT_FALSE(governor.contains(round)) << "two rules govern shared-" << round;
      governor[round] = rule.canonical;
    }
  }
  for (int index = 0; index < kThreads; ++index) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string& got = outcomes[index][round];
      auto won = governor.find(round);
      if (won != governor.end() && won->second == Sprintf("term-%d-%d", round, index)) {
        EXPECT_EQ(got, "saved");
        continue;
      }
      const std::string conflict =
          won == governor.end()
              ? std::string()
              : Sprintf("alias %q is already governed by %q; resolve the conflict before reassigning it",
                        Sprintf("shared-%d", round), won->second);
      EXPECT_TRUE(got == kErrCommitStale.Text() || (!conflict.empty() && got == conflict)) << got;
    }
  }
  StoreStatus st = world.store().Status();
  EXPECT_FALSE(st.read_only) << st.issue;
  EXPECT_EQ(st.sequence, 1 + governor.size()) << "one commit per won round after the capture";
  EXPECT_EQ(rules->size(), governor.size());
  auto sources = world.service().ListSources();
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->size(), 1u);
}

}  // namespace
}  // namespace kestrune::knowledge::capture
