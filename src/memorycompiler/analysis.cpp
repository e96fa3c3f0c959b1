/*
 * Turns one finished execution trace into lessons and a score. analyzeTrace groups failed tool
 * calls, then reads the outcome, the drift lists and the call count, appending plain sentences to
 * the lists of a SystemLearning. Several of those steps may add the same strategy or sentence, so
 * the result passes through dedupeLearning last. updateNoisyRefs then tallies the noise patterns
 * of such a learning in a map that the caller owns, while traceQualityScore works on the trace
 * alone.
 */
#include "memorycompiler/analysis.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler::detail {
namespace {

constexpr std::string_view kPlanModeRefusal = "blocked: plan mode is read-only";

// Tool name and error text of every failed call that failed the same way before, in
// the order of their first failure.
std::vector<std::pair<std::string, std::string>> repeatedErrors(const std::vector<ToolRecord>& records) {
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, int> counts;
  for (const ToolRecord& r : records) {
    if (r.error.empty()) continue;
    // The key holds the whole error text, so two errors that share only their first line count
    // separately. The post-increment is zero just on the first sighting, which puts each key into
    // the order list once.
    auto key = std::make_pair(r.name, r.error);
    if (counts[key]++ == 0) order.push_back(key);
  }
  std::vector<std::pair<std::string, std::string>> repeated;
  for (const auto& key : order) {
    if (counts[key] > 1) repeated.push_back(key);
  }
  return repeated;
}

}  // namespace

bool isCompilerFeedbackNoise(std::string_view text) {
  std::string collapsed = collapseSpace(text);
  // Compared before lowercasing because the literal contains capitals; whitespace differences are
  // already collapsed.
  if (collapsed == "compiled IR overhead exceeded budget; reduce memory references before injection") return true;
  std::string lower = strings::ToLower(collapsed);
  if (lower == kPlanModeRefusal) return true;
  // Catches the refusal once it has been wrapped in sentences such as those analyzeTrace builds,
  // so that feedback does not feed on itself.
  return strings::Contains(lower, kPlanModeRefusal) &&
         (strings::Contains(lower, "repeated error") || strings::Contains(lower, "avoid repeating"));
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& s : in) {
    std::string t(strings::TrimSpace(s));
    // Blank entries are dropped and the first occurrence keeps its place; the set serves only for
    // lookup, so its sorting does not affect the output order.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

SystemLearning dedupeLearning(SystemLearning l) {
  l.bad_strategies = dedupeStrings(l.bad_strategies);
  l.good_patterns = dedupeStrings(l.good_patterns);
  l.memory_noise_patterns = dedupeStrings(l.memory_noise_patterns);
  l.causal_findings = dedupeStrings(l.causal_findings);
  l.compiler_improvements = dedupeStrings(l.compiler_improvements);
  return l;
}

bool hasLearning(const SystemLearning& l) {
  return !l.bad_strategies.empty() || !l.good_patterns.empty() || !l.memory_noise_patterns.empty() ||
         !l.causal_findings.empty() || !l.compiler_improvements.empty();
}

SystemLearning analyzeTrace(std::string_view strategy_id, const ExecutionTrace& trace, const Time& now) {
  SystemLearning l;
  l.trace_id = trace.id;
  l.created_at = now;
  std::string strategy(strategy_id);
  for (const auto& [tool, error] : repeatedErrors(trace.tool_results)) {
    std::string line = firstLine(error);
    // Skipping here keeps the strategy from being marked bad merely because the compiler's own
    // notice was repeated.
    if (isCompilerFeedbackNoise(line)) continue;
    l.bad_strategies.push_back(strategy);
    l.memory_noise_patterns.push_back(Sprintf("%s repeated error: %s", tool, line));
    l.compiler_improvements.push_back(Sprintf("avoid repeating %s after repeated error: %s", tool, line));
  }
  if (trace.outcome == "failure") {
    l.bad_strategies.push_back(strategy);
    l.compiler_improvements.push_back(
        "previous execution failed; require source-of-truth verification before acting");
    for (const std::string& id : trace.memory_used) {
      l.causal_findings.push_back("memory " + id + " participated in failed outcome");
    }
  } else if (trace.outcome == "success") {
    l.good_patterns.push_back(strategy);
    for (const std::string& id : trace.memory_used) {
      l.causal_findings.push_back("memory " + id + " supported successful outcome");
    }
  }
  std::vector<std::string> hard = trace.semantic_drift_hard;
  const std::vector<std::string>& soft = trace.semantic_drift_soft;
  // The undivided drift list is a fallback and counts as hard drift. If either divided list has
  // entries, it is ignored.
  if (hard.empty() && soft.empty()) hard = trace.semantic_drift;
  for (const std::string& d : hard) {
    l.causal_findings.push_back("IR execution semantic drift: " + d);
    l.compiler_improvements.push_back("enforce IR execution contract: " + d);
  }
  for (const std::string& s : soft) l.causal_findings.push_back("IR execution semantic variation: " + s);
  int64_t calls = trace.cost.tool_calls;
  // Both limits must be passed: with 4 steps, 7 calls are accepted and 8 are reported; with no
  // steps, 5 are accepted and 6 are reported.
  if (calls > static_cast<int64_t>(trace.steps.size()) + 3 && calls > 5) {
    l.compiler_improvements.push_back("tool call count exceeded plan shape; prefer tighter execution steps");
  }
  return dedupeLearning(std::move(l));
}

double traceQualityScore(const ExecutionTrace& trace) {
  double score = 0.1;
  if (trace.outcome == "success") {
    score = 0.7;
  } else if (trace.outcome == "partial_success") {
    score = 0.4;
  }
  score += 0.2 * trace.efficiency_score + 0.1 * trace.memory_effectiveness;
  // Guards the division. As an example, a partial success with efficiency 0.5, no memory
  // effectiveness and 2 errors in 4 calls scores 0.4 + 0.1 - 0.1 = 0.4.
  if (trace.cost.tool_calls > 0) {
    score -= 0.2 * static_cast<double>(trace.cost.tool_errors) / static_cast<double>(trace.cost.tool_calls);
  }
  return std::clamp(score, 0.0, 1.0);
}

void updateNoisyRefs(std::map<std::string, int64_t>& counts, const SystemLearning& learning) {
  for (const std::string& p : learning.memory_noise_patterns) {
    std::string t(strings::TrimSpace(p));
    if (!t.empty()) ++counts[t];
  }
}

}  // namespace kestrune::memorycompiler::detail
