// Alias saves racing from several processes over one store: each claims the same
// term for a canonical term of its own, and afterwards exactly one rule governs it.
#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/capture_test_world.h"
#include "knowledge/capture/pipeline.h"

namespace kestrune::knowledge::capture {
namespace {

// The parent and each child open their own service here, so what they share is the state
// directory. Null means the store or the service did not open.
std::unique_ptr<Service> AliasRaceOpenService(const std::string& state_dir) {
  auto store = OpenForStateDir(state_dir);
  if (!store) return nullptr;
  auto service = NewService(std::move(*store), testing::CaptureWorldHooks());
  return service ? std::move(*service) : nullptr;
}

// Repeats the message of AliasConflict word for word; a change to either must be made in both.
std::string AliasRaceConflict(const std::string& term, const std::string& canonical) {
  return Sprintf("alias %q is already governed by %q; resolve the conflict before reassigning it", term,
                 canonical);
}

TEST(AliasRace, ProcessesClaimingOneTermLeaveOneGovernor) {
  fileutil::testing::TempDir tmp;
  const std::string state = tmp.path();
  {
    // This service is destroyed at the end of the block, before the children start. Its two
    // commits, the capture and the rule, are the 2 in the sequence check at the end.
    auto service = AliasRaceOpenService(state);
    ASSERT_TRUE(service);
    ASSERT_TRUE(
        Capture(Context::Background(), *service, testing::FileRequest("Material saved before the race.")));
    ASSERT_TRUE(SaveAliasRule(*service, Context::Background(),
                              {.id = "", .canonical = "部署", .aliases = {"deploy"}, .active = true}));
  }
  constexpr int kChildren = 3;
  constexpr int kRounds = 4;
  auto outcomes = fileutil::testing::RunChildren(kChildren, [&](int index, int out) -> int {
    auto service = AliasRaceOpenService(state);
    if (!service) return 2;
    for (int round = 0; round < kRounds; ++round) {
      // The alias depends on the round alone, the canonical term on the child too: in round 1 the
      // children save term-1-0, term-1-1 and term-1-2, all claiming shared-1.
      AliasRuleRequest request{.id = "",
                               .canonical = Sprintf("term-%d-%d", round, index),
                               .aliases = {Sprintf("shared-%d", round)},
                               .active = true};
      auto saved = SaveAliasRule(*service, Context::Background(), request);
      // One line per round, in round order, so the parent can index a child's lines by round.
      fileutil::testing::Report(out,
                                Sprintf("%d %s", round, saved ? std::string("saved") : saved.error().Text()));
    }
    return 0;
  });
  ASSERT_EQ(outcomes.size(), static_cast<size_t>(kChildren));

  // Opened after the children have finished, so the checks below judge what reached the store.
  auto service = AliasRaceOpenService(state);
  ASSERT_TRUE(service);
  auto rules = ListAliasRules(*service);
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  std::map<int, std::string> governor;  // round -> the canonical term that won it
  for (const AliasRule& rule : *rules) {
    for (int round = 0; round < kRounds; ++round) {
      // The rules here were all written by SaveAliasRule, which sets aliases, so the optional
      // holds a value. The rule "部署" matches no shared term and is skipped.
      if (!containsFold(*rule.aliases, Sprintf("shared-%d", round))) continue;
      EXPECT_FALSE(governor.contains(round)) << "two rules govern shared-" << round;
      governor[round] = rule.canonical;
    }
  }
  // A round may go to no one only when every claim of it kept finding the store
  // moved on by the other rounds' commits.
  for (int index = 0; index < kChildren; ++index) {
    const auto& o = outcomes[index];
    ASSERT_TRUE(o.exited_zero()) << o.status;
    ASSERT_EQ(o.lines.size(), static_cast<size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      const std::string mine = Sprintf("term-%d-%d", round, index);
      const std::string& line = o.lines[round];
      const std::string stale = Sprintf("%d %s", round, kErrCommitStale.Text());
      auto won = governor.find(round);
      if (won == governor.end()) {
        // With no governor there is no rule to conflict with, which leaves the stale error as the
        // one possible outcome.
        EXPECT_EQ(line, stale);
      } else if (won->second == mine) {
        EXPECT_EQ(line, Sprintf("%d saved", round));
      } else {
        // A loser reports the conflict if one of its passes listed the winner's rule, and the
        // stale error if its attempts ran out first.
        EXPECT_TRUE(
            line == Sprintf("%d %s", round, AliasRaceConflict(Sprintf("shared-%d", round), won->second)) ||
            line == stale)
            << line;
      }
    }
  }
  // Nothing else was lost: the earlier capture and rule, one commit per won round.
  StoreStatus st = service->GetStoreStatus();
  EXPECT_FALSE(st.read_only) << st.issue;
  // Refused and stale saves must not advance the sequence. With all four rounds won it is 2 + 4 =
  // 6, and the rules number 1 + 4 = 5.
  EXPECT_EQ(st.sequence, 2 + governor.size());
  EXPECT_EQ(rules->size(), 1 + governor.size());
  EXPECT_EQ(activeAliases(*service).at("部署"), (std::vector<std::string>{"deploy", "部署"}));
  auto sources = service->ListSources();
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->size(), 1u);
}

}  // namespace
}  // namespace kestrune::knowledge::capture
