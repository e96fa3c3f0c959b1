// Strategy scoring, ranking and selection. Exploration of a less-used strategy is
// deterministic: an FNV-1a hash of the goal and the strategies' counts decides it, so
// the same state and goal always give the same choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memorycompiler/ir.h"
#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

struct scoredStrategy {
  Strategy strategy;
  double score = 0;
  std::string reason;
};

// At least 2 failures and a success rate below 0.34.
bool lowSuccessStrategy(const Strategy& s);

struct ScoreWithReason {
  std::string reason;
  double score = 0;
};
ScoreWithReason normalizedOutcomeScore(const Strategy& s);
ScoreWithReason strategyScoreWithReason(std::string_view goal, const Strategy& s);
double strategyScore(std::string_view goal, const Strategy& s);

double strategyUsageDecay(int64_t samples);
double strategyUsagePenalty(int64_t samples);
double strategyNoveltyBonus(int64_t samples);

// Score descending, then id ascending.
std::vector<scoredStrategy> rankStrategies(std::string_view goal, const std::vector<Strategy>& strategies);
// The first strategy in stored order with the strictly highest score; "general" when
// none scores above -1.
std::string bestStrategyID(std::string_view goal, const std::vector<Strategy>& strategies);
// explore_percent defaults to 10 and is clamped to 3..12.
StrategyPick selectStrategy(std::string_view goal, const std::vector<scoredStrategy>& ranked,
                            std::optional<int64_t> explore_percent);
std::optional<scoredStrategy> explorationCandidate(std::string_view goal, const std::vector<scoredStrategy>& eligible,
                                                   int64_t percent);
// The FNV-1a hash over the goal and the eligible strategies' counts.
uint32_t explorationHash(std::string_view goal, const std::vector<scoredStrategy>& eligible);

}  // namespace kestrune::memorycompiler::detail
