/*
 * Scores strategies against a goal from their past outcomes, their use counts and matches with the
 * goal text, and turns the scores into a choice. rankStrategies and bestStrategyID both go through
 * strategyScoreWithReason, so they see the same numbers. selectStrategy relies on its input being
 * ordered best first, as rankStrategies leaves it. It sets low-success entries aside, then takes
 * the front one unless explorationCandidate offers another.
 */
#include "memorycompiler/ranking.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "memorycompiler/strategies.h"

namespace kestrune::memorycompiler::detail {

// One success with two failures gives 0.333 and counts as low; one success with one failure does
// not, because two failures are required.
bool lowSuccessStrategy(const Strategy& s) { return s.failures >= 2 && s.SuccessRate() < 0.34; }

ScoreWithReason normalizedOutcomeScore(const Strategy& s) {
  // SuccessRate() gives 0 without samples, so this branch keeps an untried strategy from scoring
  // like one that has always failed.
  if (s.Samples() == 0) return {"neutral prior", 0.5};
  double rate = s.SuccessRate();
  return {Sprintf("%.0f%% prior success after %d use(s)", rate * 100, s.Samples()), rate};
}

double strategyUsageDecay(int64_t samples) {
  if (samples <= 0) return 1;
  return std::exp(-static_cast<double>(samples) / 10);
}

double strategyUsagePenalty(int64_t samples) {
  if (samples <= 0) return 0;
  // Rises with use towards 0.35: 10 samples leave a decay of 0.368, so the penalty before rounding
  // is 0.35 * 0.632, about 0.221.
  return roundScore(0.35 * (1 - strategyUsageDecay(samples)));
}

double strategyNoveltyBonus(int64_t samples) {
  if (samples <= 0) return 0.25;
  if (samples < 3) return 0.15;
  return 0;
}

// An untried strategy with one matching precondition and the id the classifier picks reaches 0.5 +
// 0.25 + 0.75 + 0.5 = 2.0.
ScoreWithReason strategyScoreWithReason(std::string_view goal, const Strategy& s) {
  ScoreWithReason out = normalizedOutcomeScore(s);
  auto add = [&](double delta, std::string_view part) {
    out.score += delta;
    out.reason += "; ";
    out.reason += part;
  };
  int64_t samples = s.Samples();
  if (double bonus = strategyNoveltyBonus(samples); bonus > 0) add(bonus, Sprintf("%.2f novelty bonus", bonus));
  if (double penalty = strategyUsagePenalty(samples); penalty > 0) {
    add(-penalty, Sprintf("%.2f usage penalty", penalty));
  }
  for (const std::string& raw : s.preconditions) {
    std::string pre = strings::ToLower(strings::TrimSpace(raw));
    // Matches add up without a cap, so two of them (1.5) outweigh the low-success deduction of 1.
    if (!pre.empty() && strategyPreconditionMatches(goal, pre)) add(0.75, "matched precondition " + pre);
  }
  if (classifyStrategy(goal) == s.id) add(0.5, "matched goal classifier");
  if (lowSuccessStrategy(s)) add(-1, "low success history");
  return out;
}

double strategyScore(std::string_view goal, const Strategy& s) { return strategyScoreWithReason(goal, s).score; }

std::vector<scoredStrategy> rankStrategies(std::string_view goal, const std::vector<Strategy>& strategies) {
  std::vector<scoredStrategy> ranked;
  ranked.reserve(strategies.size());
  for (const Strategy& s : strategies) {
    ScoreWithReason sr = strategyScoreWithReason(goal, s);
    ranked.push_back({s, sr.score, std::move(sr.reason)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const scoredStrategy& a, const scoredStrategy& b) {
    // Equal scores fall back to the id, so stored order matters only between entries equal in
    // both.
    if (a.score != b.score) return a.score > b.score;
    return a.strategy.id < b.strategy.id;
  });
  return ranked;
}

std::string bestStrategyID(std::string_view goal, const std::vector<Strategy>& strategies) {
  std::string best = "general";
  double best_score = -1;
  for (const Strategy& s : strategies) {
    double score = strategyScore(goal, s);
    // A tie keeps the earlier stored strategy, where rankStrategies would put the smaller id
    // first. A strategy with three failures, no success and no match drops below -1 through the
    // usage penalty, so it cannot replace the default.
    if (score > best_score) {
      best_score = score;
      best = s.id;
    }
  }
  return best;
}

uint32_t explorationHash(std::string_view goal, const std::vector<scoredStrategy>& eligible) {
  uint32_t h = Fnv1a32Update(kFnv32Offset, strings::ToLower(strings::TrimSpace(goal)));
  for (const scoredStrategy& s : eligible) {
    // The zero byte separates the entries. Its length is given explicitly because a string_view
    // built from the literal alone would be empty.
    h = Fnv1a32Update(h, std::string_view("\0", 1));
    h = Fnv1a32Update(h, s.strategy.id);
    h = Fnv1a32Update(h, Sprintf(":%d:%d", s.strategy.successes, s.strategy.failures));
  }
  return h;
}

std::optional<scoredStrategy> explorationCandidate(std::string_view goal, const std::vector<scoredStrategy>& eligible,
                                                   int64_t percent) {
  percent = clampExplorationRatePercent(percent);
  if (eligible.size() < 2) return std::nullopt;
  // The remainder lies in 0..99, so a rate of 10 explores for remainders 0 to 9.
  if (static_cast<int64_t>(explorationHash(goal, eligible) % 100) >= percent) return std::nullopt;
  // The front entry is the regular choice and is left out; among the rest the one with the fewest
  // samples wins.
  std::vector<scoredStrategy> candidates(eligible.begin() + 1, eligible.end());
  std::stable_sort(candidates.begin(), candidates.end(), [](const scoredStrategy& a, const scoredStrategy& b) {
    if (a.strategy.Samples() != b.strategy.Samples()) return a.strategy.Samples() < b.strategy.Samples();
    if (a.score != b.score) return a.score > b.score;
    return a.strategy.id < b.strategy.id;
  });
  return candidates.front();
}

StrategyPick selectStrategy(std::string_view goal, const std::vector<scoredStrategy>& ranked,
                            std::optional<int64_t> explore_percent) {
  int64_t percent = explore_percent ? clampExplorationRatePercent(*explore_percent) : 10;
  // These defaults stand when ranked is empty or holds only low-success strategies.
  StrategyPick pick{.selected = "general",
                    .reason = "default strategy",
                    .score = 0,
                    .mode = "control",
                    .exploration_rate = static_cast<double>(percent) / 100,
                    .rejected = {}};
  std::vector<scoredStrategy> eligible;
  for (const scoredStrategy& s : ranked) {
    if (!lowSuccessStrategy(s.strategy)) eligible.push_back(s);
  }
  if (!eligible.empty()) {
    // May later point into explore, which is local to this block, so the pointer must not be used
    // beyond it.
    const scoredStrategy* chosen = &eligible.front();
    std::optional<scoredStrategy> explore = explorationCandidate(goal, eligible, percent);
    if (explore) {
      chosen = &*explore;
      pick.mode = "explore";
    }
    pick.selected = chosen->strategy.id;
    pick.reason = explore ? "deterministic exploration buffer; " + chosen->reason : chosen->reason;
    pick.score = chosen->score;
  }
  for (const scoredStrategy& s : ranked) {
    if (pick.rejected.size() >= 3) break;
    // After exploration the top-ranked strategy is not skipped here and is listed as rejected with
    // its own score reason.
    if (s.strategy.id == pick.selected) continue;
    std::string reason = lowSuccessStrategy(s.strategy)
                             ? "rejected because prior success rate is below the risk threshold"
                             : s.reason;
    pick.rejected.push_back({s.strategy.id, std::move(reason), s.score});
  }
  return pick;
}

}  // namespace kestrune::memorycompiler::detail
