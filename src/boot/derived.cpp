/*
 * Turns raw configuration and options into the values Build works with, putting a default or a
 * limit in place of absent or out-of-range input instead of reporting an error. The functions
 * share no state and can be called in any order; one of them changes the provider entry it is
 * given, and one reads the environment.
 */
#include "boot/derived.h"

#include "base/env.h"
#include "base/strings.h"

namespace kestrune::boot {

agent::KeepPolicy agentKeepPolicy(const std::optional<std::vector<std::string>>& keep) {
  // Absent and empty differ: an empty list falls through the loop and keeps nothing.
  if (!keep) return agent::kKeepErrors;
  agent::KeepPolicy policy = 0;
  for (const std::string& word : *keep) {
    std::string_view w = strings::TrimSpace(word);
    if (w == "errors") policy |= agent::kKeepErrors;
    if (w == "user_marked") policy |= agent::kKeepUserMarked;
  }
  return policy;
}

agent::ToolSurfaceOptions longLoopToolSurfaceOptions(
    const std::vector<std::string>& plan_mode_allowed_tools) {
  agent::ToolSurfaceOptions o;
  o.enabled = false;
  o.narrow_after_rounds = 5;
  o.min_savings_tokens = 0;
  // In alphabetical order. The test pins 25 names with "ask" first and "write_file" last, so a
  // change here needs one there.
  o.core = {"ask",           "bash",
            "bash_output",   "code_index",
            "complete_step", "connect_tool_source",
            "delete_range",  "delete_symbol",
            "edit_file",     "explore",
            "glob",          "grep",
            "kill_shell",    "ls",
            "move_file",     "multi_edit",
            "notebook_edit", "parallel_tasks",
            "read_file",     "read_only_task",
            "task",          "todo_write",
            "wait",          "worker",
            "write_file"};
  o.policy_pinned = plan_mode_allowed_tools;
  return o;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = strings::TrimSpace(v);
    // Copies the text, so the result does not depend on the caller's views.
    if (!t.empty()) return std::string(t);
  }
  return "";
}

int64_t effectiveMaxSteps(int64_t requested, const config::Config& cfg) {
  return requested >= 1 ? requested : cfg.agent.max_steps;
}

int64_t subagentDepthLimit(const config::Config& cfg) {
  return cfg.agent.max_subagent_depth >= 1 ? cfg.agent.max_subagent_depth : 1;
}

int64_t stalledWarningSeconds(const config::Config& cfg) {
  const auto& v = cfg.tools.background_jobs.stalled_warning_seconds;
  // Zero passes through unchanged; only absent and negative values get the default.
  if (!v || *v < 0) return 900;
  return *v > 86400 ? 86400 : *v;
}

void applyEffortOverride(config::ProviderEntry& entry, const std::optional<std::string>& effort) {
  // No override differs from a blank one: a blank one still replaces the effort below.
  if (!effort) return;
  entry.effort = *effort;
  // A thinking mode that is already set wins, so "enabled" stays "enabled".
  if (entry.kind == "anthropic" && !strings::TrimSpace(*effort).empty() &&
      strings::TrimSpace(entry.thinking).empty()) {
    entry.thinking = "adaptive";
  }
}

bool modelTaskClassificationEnabled() {
  std::optional<std::string> v = Getenv("KESTRUNE_MEMORY_COMPILER_LLM_CLASSIFICATION");
  // Case matters: " true " counts, "True" does not.
  return v && strings::TrimSpace(*v) == "true";
}

}  // namespace kestrune::boot
