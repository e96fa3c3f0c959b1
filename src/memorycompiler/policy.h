// The control policy of a turn: from the recent learnings and the drift report it
// classifies the equilibrium (oscillating, semantic shift, unstable, stable, steady)
// and sets the exploration percentage, the control gain and the cool-down between
// compiler mutations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "memorycompiler/records.h"

namespace kestrune::memorycompiler::detail {

struct controlPolicy {
  std::string version;
  std::string mode;
  std::string controller;
  int64_t exploration_rate_percent = 0;
  double gain = 0;
  std::string equilibrium_state;
  std::vector<std::string> equilibrium_actions;
  double control_graph_entropy = 0;
  double system_stability_score = 0;
  double convergence_velocity = 0;
  double oscillation_index = 0;
  std::chrono::nanoseconds mutation_cooldown{0};
  int64_t mutation_cooldown_ms = 0;
  std::vector<std::string> semantic_shift;
  std::vector<std::string> control_signals;
};

controlPolicy controlPolicyForState(const State& state, const DriftReport& drift);
EquilibriumTrace equilibriumTraceForPolicy(const controlPolicy& policy);

std::vector<std::string> semanticShiftSignals(const State& state);
bool equilibriumOscillating(const State& state);
bool equilibriumUnstable(const State& state, const DriftReport& drift);
bool equilibriumStable(const State& state, const DriftReport& drift);
std::vector<std::string> learningStrategySequence(const std::vector<SystemLearning>& learnings);
std::vector<SystemLearning> recentLearnings(const std::vector<SystemLearning>& learnings, size_t n);
// The report lists an overused strategy, a stale memory node or a conflicting fact.
bool hasDrift(const DriftReport& drift);

}  // namespace kestrune::memorycompiler::detail
