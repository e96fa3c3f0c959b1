/*
 * Turns the texts of a learning into changes under trial, folds them into the stored list and
 * scores them against new traces. The learning's trace id is put on each change as evidence, and
 * evaluation uses it to keep a trace from judging what it proposed. A change stays undecided until
 * two other traces are averaged; after that, evaluation skips it and it no longer holds back
 * similar proposals. Merging relies on the times set at creation and evaluation to measure the
 * cool-down.
 */
#include "memorycompiler/mutations.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "memorycompiler/analysis.h"

namespace kestrune::memorycompiler::detail {
namespace {

constexpr std::chrono::nanoseconds kDefaultCooldown = std::chrono::minutes(30);
constexpr size_t kMaxMutations = 50;

// The zero bytes keep the parts apart, so "ab" with "c" and "a" with "bc" give different keys.
// Status is left out, so a decided mutation still blocks an identical proposal.
std::string identityKey(const CompilerMutation& m) {
  return m.target + std::string(1, '\0') + m.change + std::string(1, '\0') + m.reason;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool decided(const CompilerMutation& m) { return m.status == "accepted" || m.status == "rejected"; }

}  // namespace

std::vector<CompilerMutation> mutationsFromLearning(double baseline, const SystemLearning& learning, const Time& now) {
  std::vector<CompilerMutation> out;
  auto add = [&](std::string target, std::string change, const std::string& reason) {
    CompilerMutation m;
    m.target = std::move(target);
    m.change = std::move(change);
    m.reason = reason;
    m.status = "testing";
    m.applied = true;
    m.evidence_trace_ids = {learning.trace_id};
    m.baseline_score = baseline;
    m.created_at = now;
    m.updated_at = now;
    out.push_back(std::move(m));
  };
  // The first match wins: a text naming both "source-of-truth" and "tool call count" goes to
  // ir_builder. Unmatched texts still become a strategy_selector constraint.
  for (const std::string& text : learning.compiler_improvements) {
    if (strings::Contains(text, "source-of-truth") || strings::Contains(text, "IR execution")) {
      add("ir_builder", "add_constraint", text);
    } else if (strings::Contains(text, "tool call count")) {
      add("strategy_selector", "decrease_k", text);
    } else if (strings::Contains(text, "IR overhead")) {
      add("memory_router", "decrease_k", text);
    } else {
      add("strategy_selector", "add_constraint", text);
    }
  }
  for (const std::string& pattern : learning.memory_noise_patterns) add("noise_filter", "quarantine_pattern", pattern);
  return out;
}

MutationEvaluations evaluateMutations(std::vector<CompilerMutation> mutations, const ExecutionTrace& trace,
                                      const Time& now) {
  MutationEvaluations out;
  if (mutations.empty()) return out;
  double trace_score = traceQualityScore(trace);
  for (CompilerMutation& m : mutations) {
    if (!m.applied || decided(m)) continue;
    if (m.status.empty()) m.status = "testing";
    // Counts a trace once per mutation, so evaluating the same trace again changes neither the
    // mean nor the trial count.
    if (contains(m.evaluation_trace_ids, trace.id) || contains(m.evidence_trace_ids, trace.id)) continue;
    m.evaluation_trace_ids.push_back(trace.id);
    auto n = static_cast<int64_t>(m.evaluation_trace_ids.size());
    // Running mean, with n already including this trace: scores of 0.5 and then 0.8 give (0.5 * 1
    // + 0.8) / 2 = 0.65.
    m.evaluation_score =
        n == 1 ? trace_score : (m.evaluation_score * static_cast<double>(n - 1) + trace_score) / static_cast<double>(n);
    m.updated_at = now;
    m.evaluation_reason = Sprintf("collecting mutation validation traces (%d/%d)", n, 2);
    std::string decision = "testing";
    if (n >= 2) {
      // The mean must reach 0.6 and may fall short of the baseline by up to 0.05: 0.65 passes
      // against a baseline of 0.68 but not against 0.75.
      if (m.evaluation_score >= 0.6 && m.baseline_score <= m.evaluation_score + 0.05) {
        m.applied = true;
        m.status = "accepted";
        m.evaluation_reason = "validation traces met confidence threshold without regressing baseline";
      } else {
        m.applied = false;
        m.status = "rejected";
        m.evaluation_reason = "validation traces failed confidence threshold or regressed baseline; mutation rolled back";
      }
      decision = m.status;
    }
    out.evaluations.push_back(MutationEvaluation{.target = m.target,
                                                 .change = m.change,
                                                 .reason = m.evaluation_reason,
                                                 .decision = decision,
                                                 .score = m.evaluation_score,
                                                 .baseline = m.baseline_score,
                                                 .trials = n});
  }
  out.mutations = std::move(mutations);
  return out;
}

bool validMutation(const CompilerMutation& m) {
  static constexpr std::array<std::string_view, 5> kTargets = {"scoring", "ir_builder", "noise_filter", "memory_router",
                                                               "strategy_selector"};
  static constexpr std::array<std::string_view, 7> kChanges = {"decrease_k",      "increase_k",      "change_decay",
                                                               "add_constraint",  "decrease_weight", "increase_weight",
                                                               "quarantine_pattern"};
  return std::find(kTargets.begin(), kTargets.end(), m.target) != kTargets.end() &&
         std::find(kChanges.begin(), kChanges.end(), m.change) != kChanges.end();
}

bool mutationFeedbackInCooldown(const std::vector<CompilerMutation>& list, std::chrono::nanoseconds cooldown,
                                const CompilerMutation& candidate) {
  // Without a creation time no gap can be measured, so the candidate is let through.
  if (candidate.created_at.IsZero()) return false;
  if (cooldown <= std::chrono::nanoseconds(0)) cooldown = kDefaultCooldown;
  for (const CompilerMutation& m : list) {
    if (m.target != candidate.target || m.change != candidate.change || decided(m)) continue;
    // An evaluation moves updated_at, which starts the cool-down afresh.
    const Time& ref = m.updated_at.IsZero() ? m.created_at : m.updated_at;
    if (ref.IsZero()) continue;
    std::chrono::nanoseconds gap = candidate.created_at.Sub(ref);
    // The distance counts in both directions, so a candidate dated before the reference is held
    // back as well.
    if (gap < std::chrono::nanoseconds(0)) gap = -gap;
    if (gap < cooldown) return true;
  }
  return false;
}

std::vector<CompilerMutation> mergeMutationsWithPolicy(const std::vector<CompilerMutation>& existing,
                                                       const std::vector<CompilerMutation>& proposed,
                                                       const controlPolicy& policy) {
  std::chrono::nanoseconds cooldown = policy.mutation_cooldown;
  if (cooldown <= std::chrono::nanoseconds(0)) cooldown = kDefaultCooldown;
  std::vector<CompilerMutation> kept;
  std::set<std::string> keys;
  for (const CompilerMutation& m : existing) {
    if (keys.insert(identityKey(m)).second) kept.push_back(m);
  }
  for (const CompilerMutation& m : proposed) {
    std::string key = identityKey(m);
    // kept grows in this loop, so an admitted undecided proposal holds back later ones with the
    // same target and change: two noise patterns from one learning share a creation time, the gap
    // is 0, and the first alone gets in.
    if (keys.contains(key) || !validMutation(m) || mutationFeedbackInCooldown(kept, cooldown, m)) continue;
    kept.push_back(m);
    keys.insert(std::move(key));
  }
  // Drops from the front, where the stored entries come before the new ones: a list of 53 loses
  // its first 3.
  if (kept.size() > kMaxMutations) kept.erase(kept.begin(), kept.end() - kMaxMutations);
  return kept;
}

}  // namespace kestrune::memorycompiler::detail
