/*
 * Supplies the fixed set of strategies, merges it into a stored list and picks a strategy id for a
 * goal by keyword. The merge matches by id and lets stored values win, so the built-in table fills
 * only fields that are empty. The classifier keeps its own keywords and returns ids as literals
 * instead of reading the table, so an id renamed in one place must be renamed in the other. The
 * short word "ui" goes through the whole-word matcher, which relies on the letter and digit
 * splitter of the text helpers.
 */
#include "memorycompiler/strategies.h"

#include <map>

#include "base/strings.h"
#include "memorycompiler/text.h"

namespace kestrune::memorycompiler::detail {

std::vector<Strategy> builtInStrategies() {
  auto make = [](std::string id, std::string description, std::vector<std::string> preconditions,
                 std::vector<Step> plan) {
    Strategy s;
    s.id = std::move(id);
    s.description = std::move(description);
    s.preconditions = std::move(preconditions);
    s.execution_plan = std::move(plan);
    return s;
  };
  return {
      make("code-review", "Inspect the real execution path, prioritize bugs and regressions, then verify with focused checks.",
           {"review", "pr", "diff"},
           {{"review-diff", "Inspect the real diff and touched code paths."},
            {"verify-behavior", "Run or identify focused checks that cover the changed behavior."},
            {"report-findings", "Report only actionable findings with file and line evidence."}}),
      make("bugfix-reproduce-first", "Reproduce or localize the failing behavior before patching, then validate the repair.",
           {"bug", "fix", "error", "修复"},
           {{"reproduce", "Reproduce or trace the failure to a concrete source of truth."},
            {"patch", "Patch the smallest boundary that owns the failing behavior."},
            {"validate", "Run focused validation that would fail before the patch."}}),
      make("frontend-visual-verify", "Validate frontend work with type checks and a rendered UI inspection when behavior is visual.",
           {"frontend", "ui", "desktop", "前端"},
           {{"inspect-ui", "Locate the relevant component, state, and i18n wiring."},
            {"implement-ui", "Implement the control using existing design-system patterns."},
            {"verify-ui", "Run type checks and inspect the rendered interaction when practical."}}),
      make("long-horizon-autoresearch", "Use durable state, evidence, and pivots for long-running goals.",
           {"goal", "research", "持续"},
           {{"load-state", "Read the durable task state and previous directions."},
            {"evidence-chunk", "Execute the smallest evidence-producing next chunk."},
            {"writeback", "Persist trace, findings, and next constraints before reporting."}}),
      make("general", "Default source-first execution strategy.", {},
           {{"inspect", "Inspect current state before acting."},
            {"change", "Make the smallest change that satisfies the task."},
            {"check", "Run focused validation and summarize evidence."}}),
  };
}

std::vector<Strategy> ensureBuiltInStrategies(std::vector<Strategy> strategies) {
  // Positions rather than pointers, because push_back below may move the elements; appending
  // leaves earlier positions valid.
  std::map<std::string, size_t> index;  // a repeated id: the later entry counts
  for (size_t i = 0; i < strategies.size(); ++i) index[strategies[i].id] = i;
  for (Strategy& builtin : builtInStrategies()) {
    auto it = index.find(builtin.id);
    if (it == index.end()) {
      strategies.push_back(std::move(builtin));
      continue;
    }
    // With two stored entries of one id, say at 0 and 3, index holds 3, so entry 0 is left as it
    // is.
    Strategy& s = strategies[it->second];
    if (s.description.empty()) s.description = builtin.description;
    if (s.execution_plan.empty()) s.execution_plan = builtin.execution_plan;
    // "general" has no built-in preconditions, so an empty list stays empty for it.
    if (s.preconditions.empty()) s.preconditions = builtin.preconditions;
  }
  return strategies;
}

std::string classifyStrategy(std::string_view goal) {
  std::string lower = strings::ToLower(goal);
  auto has = [&](std::string_view word) { return strings::Contains(lower, word); };
  auto given = [&](std::string_view word) { return strings::Contains(goal, word); };
  // The first hit wins, so "review the bug fix" gives "code-review" and never reaches the next
  // test.
  if (has("review") || given("评审")) return "code-review";
  if (has("bug") || has("fix") || given("修复")) return "bugfix-reproduce-first";
  // A substring test for "ui" would hit "build"; the word test does not.
  if (has("frontend") || strategyPreconditionMatches(goal, "ui") || given("前端")) return "frontend-visual-verify";
  if (has("goal") || has("research") || given("持续")) return "long-horizon-autoresearch";
  return "general";
}

bool strategyPreconditionMatches(std::string_view goal, std::string_view precondition) {
  std::string pre = strings::ToLower(strings::TrimSpace(precondition));
  if (pre.empty()) return false;
  std::string lower = strings::ToLower(goal);
  // "bug" has three code points and matches inside "debug", while "pr" has two and must equal a
  // word, so "improve" does not match it.
  if (strings::RuneCount(pre) > 2) return strings::Contains(lower, pre);
  for (const std::string& word : letterDigitWords(lower)) {
    if (word == pre) return true;
  }
  return false;
}

}  // namespace kestrune::memorycompiler::detail
