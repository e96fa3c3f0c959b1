/*
 * Settles whether one tool call may run in plan mode and reports configured entries that have no
 * effect. Decide is a ladder in which the first rule that applies wins: bash is judged by its
 * arguments, then come refusals by name or safety class, then tools classified plan-safe, and last
 * the read-only flag and the allow list. An empty Decision lets the call through, while refusals
 * made here carry a message saying what to do instead. The two Ignored methods reuse the tests
 * that make an entry useless, so report and behaviour stay in step.
 */
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "planmode/bash.h"
#include "planmode/planmode.h"
#include "planmode/prefix.h"

namespace kestrune::planmode {
namespace {

// Matched exactly, case included, so both spellings of a name need their own entry. A name added
// here is refused by Decide and also reported by IgnoredAllowedTools.
constexpr std::string_view kNeverAvailable[] = {
    "write_file",     "edit_file",     "multi_edit",   "move_file",       "apply_patch",
    "edit_notebook",  "notebook_edit", "range_delete", "symbol_delete",   "delete_range",
    "delete_symbol",  "complete_step", "task",         "parallel_tasks",  "run_skill",
    "explore",        "research",      "review",       "security_review", "security-review",
    "install_source", "install_skill", "remember",     "forget",          "kill_shell"};

bool neverAvailable(std::string_view name) {
  return std::find(std::begin(kNeverAvailable), std::end(kNeverAvailable), name) != std::end(kNeverAvailable);
}

Decision blockTool(std::string message) {
  return Decision{.blocked = true, .message = std::move(message), .trust = std::nullopt, .exact_command = {}};
}

Decision blockKnown(std::string_view name) {
  if (name == "complete_step") {
    return blockTool(
        "blocked: complete_step is only available after plan approval. While planning, keep task state with "
        "todo_write and present the plan for user approval.");
  }
  return blockTool(
      Sprintf("blocked: %q is not available in plan mode. Keep exploring with read-only tools — the user "
              "will be asked to "
              "approve the plan before any changes are made.",
              name));
}

bool allowed(const std::vector<std::string>& allowed_tools, std::string_view name) {
  return std::any_of(allowed_tools.begin(), allowed_tools.end(),
                     [&](const std::string& t) { return strings::TrimSpace(t) == name; });
}

// Each entry trimmed, non-empty, once, kept when ignored says so; in byte order.
template <class Pred>
std::vector<std::string> ignoredEntries(const std::vector<std::string>& entries, Pred ignored) {
  // The set gives both uniqueness and order: " b", "a", "b" are trimmed first and come out as "a",
  // "b".
  std::set<std::string> out;
  for (const auto& entry : entries) {
    std::string trimmed(strings::TrimSpace(entry));
    if (!trimmed.empty() && ignored(trimmed)) out.insert(std::move(trimmed));
  }
  return {out.begin(), out.end()};
}

}  // namespace

Decision Policy::Decide(std::string_view tool, bool read_only, bool untrusted, PlanSafety safety,
                        std::string_view args_json) const {
  const std::string_view name = strings::TrimSpace(tool);
  // Comes before every flag and list, so read_only, safety and an allowed_tools entry "bash" play
  // no part in this branch.
  if (name == "bash") return detail::decideBash(args_json, *this);
  // Stands ahead of the allow list, so listing "write_file" there changes nothing.
  if (neverAvailable(name) || safety == PlanSafety::kNotPlanSafe) return blockKnown(name);
  if (name == "ask" || name == "todo_write") return {};
  // Both outcomes return here: a plan-safe tool that is not read-only stays blocked even when
  // allowed_tools names it, and untrusted is not consulted.
  if (safety == PlanSafety::kPlanSafe) {
    if (read_only) return {};
    return blockTool(
        Sprintf("blocked: %q is classified plan-safe but reports ReadOnly()==false; refusing on the PlanSafe "
                "⇒ ReadOnly "
                "invariant. This is a tool wiring bug — fix the tool's ReadOnly()/PlanModeSafe() contract.",
                name));
  }
  // A listed name passes even for a writer. An unlisted tool with read_only and untrusted both
  // true falls through to the next refusal.
  if ((read_only && !untrusted) || allowed(allowed_tools, name)) return {};
  if (read_only) {
    return blockTool(Sprintf(
        "blocked: %q reports read-only, but that flag is self-reported by an untrusted external source (e.g. "
        "an "
        "MCP server's readOnlyHint). Interactive sessions can ask once and remember the decision; "
        "non-interactive sessions should pre-seed trusted_read_only_tools or declare the concrete tool in "
        "plan_mode_allowed_tools.",
        name));
  }
  return blockTool(
      Sprintf("blocked: %q is a writer tool and plan mode is read-only. Keep exploring with read-only tools, "
              "then write "
              "your plan as your reply — the user will be asked to approve it before any changes are made.",
              name));
}

// Covers names that are useless whatever the call. A tool refused for kNotPlanSafe is not
// reported, since its safety is known only in Decide.
std::vector<std::string> Policy::IgnoredAllowedTools() const {
  return ignoredEntries(allowed_tools, [](const std::string& t) { return t == "bash" || neverAvailable(t); });
}

std::vector<std::string> Policy::IgnoredReadOnlyCommands() const {
  return ignoredEntries(read_only_commands,
                        [](const std::string& p) { return !detail::declaredPrefixWords(p).has_value(); });
}

Policy PolicyFromConfig(const config::AgentConfig& agent) {
  return Policy{.allowed_tools = agent.plan_mode_allowed_tools,
                .read_only_commands = agent.plan_mode_read_only_commands,
                .workspace_root = {}};
}

}  // namespace kestrune::planmode
