/*
 * Pins down how a strategy is scored, filtered and picked, along with the text helpers that
 * planning relies on. A goal and a strategy's counts give a score with a readable reason, ranking
 * orders the scored strategies, and selection takes the front one or, for a share of goals fixed
 * by a hash, another. Expected values are spelled out exactly, so a change to a weight, a
 * threshold or a wording shows up here.
 */
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/strings.h"
#include "memorycompiler/ranking.h"
#include "memorycompiler/strategies.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler::detail {
namespace {

// Preconditions, plan and description stay empty, so a score built on this comes from the counts
// and the id alone.
Strategy counted(std::string id, int64_t successes, int64_t failures) {
  Strategy s;
  s.id = std::move(id);
  s.successes = successes;
  s.failures = failures;
  return s;
}

// The scores add up term by term. Unused: 0.5 + 0.25 = 0.75. One success: 1 + 0.15 - 0.0333 =
// 1.1167. Five of ten: 0.5 - 0.2212 = 0.2788. One of three: 1/3 - 0.0907, less a whole point for
// low success. The reason prints the same terms with two decimals, and the novelty bonus is gone
// by the third use.
TEST(StrategyScore, Table) {
  struct Case {
    int64_t successes, failures;
    double score;
    std::string reason;
  } cases[] = {
      {0, 0, 0.75, "neutral prior; 0.25 novelty bonus"},
      {1, 0, 1.1167, "100% prior success after 1 use(s); 0.15 novelty bonus; 0.03 usage penalty"},
      {5, 5, 0.2788, "50% prior success after 10 use(s); 0.22 usage penalty"},
      {1, 2, 1.0 / 3 - 0.0907 - 1, "33% prior success after 3 use(s); 0.09 usage penalty; low success history"},
  };
  for (const Case& c : cases) {
    ScoreWithReason got = strategyScoreWithReason("hello there", counted("custom", c.successes, c.failures));
    EXPECT_NEAR(got.score, c.score, 1e-9) << c.successes << "/" << c.failures;
    EXPECT_EQ(got.reason, c.reason);
  }
  Strategy matched = counted("bugfix-reproduce-first", 0, 0);
  // The precondition is trimmed and lowercased before matching, as the reason's "bug" shows; "zzz"
  // adds neither score nor reason. The unused base of 0.75 plus 1.25 for the two matches gives 2.
  matched.preconditions = {" BUG ", "zzz"};
  ScoreWithReason got = strategyScoreWithReason("fix the login bug", matched);
  EXPECT_DOUBLE_EQ(got.score, 0.75 + 0.75 + 0.5);
  EXPECT_EQ(got.reason, "neutral prior; 0.25 novelty bonus; matched precondition bug; matched goal classifier");
}

// Two-letter preconditions have to stand as a word: "ui" misses "guide" and "pr" misses "prepare",
// but "PR" matches in "PR-42". The longer "test" matches inside "tests", and a blank one matches
// nothing. In the classifier "review" wins over "fix", and Chinese goals match without spaces
// between words.
TEST(StrategyScore, PreconditionsAndClassifier) {
  struct Case {
    std::string_view goal, precondition;
    bool want;
  } cases[] = {{"Polish the UI today", "ui", true},  {"read the guide", "ui", false},
               {"run the tests", "test", true},      {"anything", "  ", false},
               {"fix the PR-42 diff", "PR", true},   {"prepare it", "pr", false}};
  for (const Case& c : cases) EXPECT_EQ(strategyPreconditionMatches(c.goal, c.precondition), c.want) << c.goal;

  struct Goal {
    std::string_view goal, want;
  } goals[] = {{"Fix the login bug", "bugfix-reproduce-first"},
               {"make the Ui nicer", "frontend-visual-verify"},
               {"follow the guidance", "general"},
               {"review a fix", "code-review"},
               {"持续推进这个目标", "long-horizon-autoresearch"},
               {"修复登录", "bugfix-reproduce-first"},
               {"research caching", "long-horizon-autoresearch"}};
  for (const Goal& g : goals) EXPECT_EQ(classifyStrategy(g.goal), g.want) << g.goal;
}

TEST(StrategySelection, ExplorationIsDeterministic) {
  std::vector<scoredStrategy> eligible = {{counted("a", 2, 1), 1, "ra"}, {counted("b", 0, 0), 0.5, "rb"}};
  // The hash covers the normalised goal and then id:successes:failures for each strategy in order,
  // separated by NUL bytes. The NUL is added as a char because a "\0" literal would append
  // nothing. Since counts are part of it, the choice for a goal can change after a strategy is
  // used.
  std::string bytes = std::string("fix the bug") + '\0' + "a:2:1" + '\0' + "b:0:0";
  EXPECT_EQ(explorationHash("  Fix THE Bug ", eligible), Fnv1a32(bytes));

  int explored = 0;
  for (int i = 0; i < 200; ++i) {
    std::string goal = "goal number " + std::to_string(i);
    StrategyPick pick = selectStrategy(goal, eligible, 10);
    // A rate of 10 explores when the hash modulo 100 is 0 to 9. Exploring picks "b", the lower
    // scored one; otherwise the front entry "a" stays in control.
    bool hashed = explorationHash(goal, eligible) % 100 < 10;
    EXPECT_EQ(pick.selected, hashed ? "b" : "a") << goal;
    EXPECT_EQ(pick.mode, hashed ? "explore" : "control");
    if (hashed) {
      EXPECT_EQ(pick.reason, "deterministic exploration buffer; rb");
    }
    EXPECT_EQ(selectStrategy(goal, eligible, 10), pick);  // same inputs, same choice
    explored += hashed ? 1 : 0;
  }
  // Without a single explored goal the loop would have checked the control path alone.
  EXPECT_GT(explored, 0);
  // The percentage is capped at 12, so 40 becomes 0.12; no value means 10 percent.
  EXPECT_EQ(selectStrategy("x", eligible, 40).exploration_rate, 0.12);
  EXPECT_EQ(selectStrategy("x", eligible, std::nullopt).exploration_rate, 0.1);
}

// Even the best of these, w1 with 1 of 3, is below the risk threshold, so selection falls back to
// "general" with score 0 although it was not among the candidates. Of the four turned down, three
// are reported.
TEST(StrategySelection, LowSuccessNeverChosen) {
  std::vector<Strategy> weak = {counted("w1", 1, 2), counted("w2", 0, 2), counted("w3", 0, 3), counted("w4", 0, 4)};
  StrategyPick pick = selectStrategy("goal", rankStrategies("goal", weak), 10);
  EXPECT_EQ(pick.selected, "general");
  EXPECT_EQ(pick.reason, "default strategy");
  EXPECT_EQ(pick.mode, "control");
  EXPECT_EQ(pick.score, 0);
  ASSERT_EQ(pick.rejected.size(), 3u);
  for (const RejectedStrategy& r : pick.rejected) {
    EXPECT_EQ(r.reason, "rejected because prior success rate is below the risk threshold");
  }
  // On equal scores the earlier strategy wins, so list order is part of the result.
  EXPECT_EQ(bestStrategyID("goal", {counted("first", 0, 0), counted("second", 0, 0)}), "first");
  EXPECT_EQ(bestStrategyID("goal", {}), "general");
}

// Existing entries keep their places and missing built-ins follow: two given plus four added make
// six. The stored "general" has no plan or description and gets both back, while its 3 successes
// survive.
TEST(BuiltInStrategies, EnsureKeepsCountsAndRestoresPlans) {
  Strategy general = counted("general", 3, 1);
  std::vector<Strategy> got = ensureBuiltInStrategies({counted("mine", 1, 0), general});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].id, "mine");
  EXPECT_EQ(got[1].id, "general");
  EXPECT_EQ(got[1].successes, 3);
  EXPECT_EQ(got[1].execution_plan.size(), 3u);
  EXPECT_EQ(got[1].description, "Default source-first execution strategy.");
  EXPECT_EQ(got[2].id, "code-review");
  EXPECT_EQ(got[5].id, "long-horizon-autoresearch");
}

TEST(TextHelpers, Goals) {
  std::string long_goal(181, 'x');
  // The limit counts the kept text and not the dots, so 181 characters become 180 plus "...".
  EXPECT_EQ(summarizeGoal(long_goal), std::string(180, 'x') + "...");
  EXPECT_EQ(summarizeGoal(std::string(180, 'y')), std::string(180, 'y'));
  EXPECT_EQ(summarizeGoal("  a \n\t b  "), "a b");
  EXPECT_EQ(summarizeText("one   two\n\nthree", 100), "one two three");
  EXPECT_EQ(summarizeText("one   two\n\nthree", 3), "one...");
  EXPECT_EQ(summarizeText("x", 0), "");

  EXPECT_EQ(firstLine("  first\nsecond"), "first");
  EXPECT_EQ(estimateTokens("abcde"), 2);
  EXPECT_EQ(estimateTokens("   "), 0);
  // The zone is 3600 seconds east, so 05:06:07 becomes 04:06:07 UTC, and the 80 nanoseconds are
  // padded to nine digits. The part after the hyphen is left unchecked.
  std::string id = traceID(Time::Date(2026, 3, 4, 5, 6, 7, 80, 3600));
  EXPECT_TRUE(strings::HasPrefix(id, "20260304T040607.000000080-")) << id;
}

}  // namespace
}  // namespace kestrune::memorycompiler::detail
