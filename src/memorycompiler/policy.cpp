/*
 * Classifies recent history into one of five fixed rows and copies that row into a control policy.
 * controlPolicyForState tests the conditions in order of precedence, and the first match decides
 * the mode, exploration percentage, gain and scores. The tests look only at the newest five or six
 * learnings, so old trouble stops counting once enough newer entries follow it. The gain then sets
 * the wait between mutations: the lower the gain, the longer the wait.
 */
#include "memorycompiler/policy.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "memorycompiler/ir.h"

namespace kestrune::memorycompiler::detail {
namespace {

// Returns the first entry that has text, trimmed, so that " a " and "a" compare equal in the
// strategy sequence; an empty result means there was none.
std::string firstNonBlank(const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    std::string_view t = strings::TrimSpace(s);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

// Causal findings are not counted as trouble here; they act through semanticShiftSignals instead.
bool hasTrouble(const SystemLearning& l) {
  return !l.bad_strategies.empty() || !l.memory_noise_patterns.empty() || !l.compiler_improvements.empty();
}

// One row of the equilibrium table.
struct policyRow {
  const char* mode;
  const char* state;
  int64_t percent;
  double gain, stability, oscillation, convergence;
  const char* action;  // nullptr: none
};

constexpr policyRow kOscillating{"stabilize", "oscillating", 3, 0.5, 0.3, 0.8, 0,
                                 "oscillating strategy history damped exploration"};
constexpr policyRow kSemanticShift{"stabilize", "semantic_shift", 3, 0.6, 0.4, 0.5, 0,
                                   "accumulated semantic shift damped exploration"};
constexpr policyRow kUnstable{"dampen", "unstable", 3, 0.7, 0.4, 0.4, 0, "recent instability reduced exploration"};
constexpr policyRow kStable{"explore", "stable", 12, 1.15, 1.0, 0, 0.8, "stable convergence widened exploration"};
constexpr policyRow kSteady{"balanced", "steady", 10, 1.0, 0.7, 0, 0, nullptr};

// Divides a 30-minute base by the gain: 0.5 gives 60 minutes and 1.15 about 26. A gain of zero or
// less counts as 1, which also avoids dividing by zero. The clamp keeps the result between 24
// minutes at 1.25 and roughly 86 minutes at 0.35.
std::chrono::nanoseconds controlMutationCooldown(double gain) {
  double g = gain <= 0 ? 1 : std::clamp(gain, 0.35, 1.25);
  return std::chrono::nanoseconds(static_cast<int64_t>(1'800'000'000'000.0 / g));
}

}  // namespace

bool hasDrift(const DriftReport& drift) {
  return !drift.overused_strategies.empty() || !drift.stale_memory_nodes.empty() || !drift.conflicting_facts.empty();
}

// Takes the last n entries in their existing order, which relies on new learnings being appended
// at the end. The size check must come first, or the subtraction below would step before the
// beginning.
std::vector<SystemLearning> recentLearnings(const std::vector<SystemLearning>& learnings, size_t n) {
  if (learnings.size() <= n) return learnings;
  return {learnings.end() - static_cast<ptrdiff_t>(n), learnings.end()};
}

std::vector<std::string> semanticShiftSignals(const State& state) {
  int64_t soft = 0, hard = 0, memory = 0;
  for (const SystemLearning& l : recentLearnings(state.learnings, 6)) {
    // Findings are counted, not learnings, so one learning with three matching findings can raise
    // a signal by itself. The tests are independent, and one finding may add to more than one
    // counter.
    for (const std::string& raw : l.causal_findings) {
      std::string f = strings::ToLower(raw);
      if (strings::Contains(f, "semantic variation")) ++soft;
      if (strings::Contains(f, "semantic drift")) ++hard;
      if (strings::Contains(f, "memory ") && strings::Contains(f, "failed outcome")) ++memory;
    }
  }
  std::vector<std::string> signals;
  // Soft variations and memory findings need three occurrences, hard drift only two.
  if (soft > 2) signals.push_back(Sprintf("soft semantic variations accumulated across recent turns: %d", soft));
  if (hard >= 2) signals.push_back(Sprintf("hard semantic drift repeated across recent turns: %d", hard));
  if (memory > 2) signals.push_back(Sprintf("memory attribution repeatedly aligned with failed outcomes: %d", memory));
  return canonicalLimited(signals, 5);
}

// Gives at most one entry per learning, preferring a good pattern over a bad strategy. Learnings
// with neither are left out, so the result can be shorter than the input and its neighbours need
// not be consecutive turns.
std::vector<std::string> learningStrategySequence(const std::vector<SystemLearning>& learnings) {
  std::vector<std::string> seq;
  for (const SystemLearning& l : learnings) {
    std::string entry = firstNonBlank(l.good_patterns);
    if (entry.empty()) entry = firstNonBlank(l.bad_strategies);
    if (!entry.empty()) seq.push_back(std::move(entry));
  }
  return seq;
}

bool equilibriumOscillating(const State& state) {
  std::vector<std::string> seq = learningStrategySequence(recentLearnings(state.learnings, 6));
  // Too short a sequence shows no pattern; this check also keeps the unsigned size() - 2 below
  // from wrapping around.
  if (seq.size() < 4) return false;
  std::set<std::string> distinct(seq.begin(), seq.end());
  size_t changes = 0;
  for (size_t i = 1; i < seq.size(); ++i) changes += seq[i] != seq[i - 1] ? 1 : 0;
  // n entries have n - 1 neighbouring pairs, so at most one pair may repeat, and at least three
  // different strategies must appear. a b a c b c has 5 changes and 3 strategies and qualifies; a
  // a b b c c has only 2 changes, and a b a b only 2 strategies.
  return distinct.size() > 2 && changes >= seq.size() - 2;
}

// Drift of any kind is enough, and so is a single troubled learning among the last five.
bool equilibriumUnstable(const State& state, const DriftReport& drift) {
  if (hasDrift(drift)) return true;
  std::vector<SystemLearning> recent = recentLearnings(state.learnings, 5);
  return std::any_of(recent.begin(), recent.end(), hasTrouble);
}

bool equilibriumStable(const State& state, const DriftReport& drift) {
  if (hasDrift(drift)) return false;
  std::vector<SystemLearning> recent = recentLearnings(state.learnings, 5);
  // Fewer than three learnings are too little evidence; without drift or trouble such a state ends
  // up as steady.
  if (recent.size() < 3) return false;
  return std::all_of(recent.begin(), recent.end(),
                     [](const SystemLearning& l) { return !l.good_patterns.empty() && !hasTrouble(l); });
}

controlPolicy controlPolicyForState(const State& state, const DriftReport& drift) {
  controlPolicy p;
  p.semantic_shift = semanticShiftSignals(state);
  p.version = std::string(kIRVersion);
  p.controller = "adaptive-heuristic";
  p.control_graph_entropy = 0.7;
  const policyRow* row = &kSteady;
  // Oscillation and semantic shift are tested before drift and stability, so a run of successes
  // that keeps switching strategy is damped instead of widening exploration. The last two tests
  // exclude each other.
  if (equilibriumOscillating(state)) {
    row = &kOscillating;
  } else if (!p.semantic_shift.empty()) {
    row = &kSemanticShift;
  } else if (equilibriumUnstable(state, drift)) {
    row = &kUnstable;
  } else if (equilibriumStable(state, drift)) {
    row = &kStable;
  }
  p.mode = row->mode;
  p.equilibrium_state = row->state;
  p.exploration_rate_percent = clampExplorationRatePercent(row->percent);
  p.gain = roundScore(row->gain);
  p.system_stability_score = row->stability;
  p.oscillation_index = row->oscillation;
  p.convergence_velocity = row->convergence;
  if (row->action != nullptr) p.equilibrium_actions.push_back(row->action);
  p.control_signals = p.equilibrium_actions;
  // The cool-down uses the rounded gain stored in the policy, so the two stay consistent. The
  // millisecond value is cut off, not rounded: a gain of 0.7 gives 2571428 ms.
  p.mutation_cooldown = controlMutationCooldown(p.gain);
  p.mutation_cooldown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.mutation_cooldown).count();
  p.equilibrium_actions = canonicalLimited(p.equilibrium_actions, 6);
  p.semantic_shift = canonicalLimited(p.semantic_shift, 5);
  p.control_signals = canonicalLimited(p.control_signals, 5);
  return p;
}

EquilibriumTrace equilibriumTraceForPolicy(const controlPolicy& policy) {
  return EquilibriumTrace{.state = policy.equilibrium_state,
                          .control_graph_entropy = policy.control_graph_entropy,
                          .system_stability_score = policy.system_stability_score,
                          .convergence_velocity = policy.convergence_velocity,
                          .oscillation_index = policy.oscillation_index,
                          .actions = policy.equilibrium_actions};
}

}  // namespace kestrune::memorycompiler::detail
