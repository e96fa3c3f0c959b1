/*
 * Wraps a shell tool in one of two decorators that both answer to "bash", so a sub-agent calls it
 * under the usual name. Execute either refuses a call itself or hands it to the wrapped tool. The
 * foreground-only form looks at two flags in the arguments, while the read-only form leaves the
 * verdict to a plan-mode policy and forwards the command that policy returned. Descriptions are
 * derived from the wrapped tool's text on every call, while names and schemas are fixed here.
 */
#include "agent/subagent/registry_bash.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "planmode/planmode.h"
#include "tool/tool_args.h"

namespace kestrune::agent {
namespace {

constexpr std::string_view kDefaultBashDescription =
    "Execute a command in the shell and return combined stdout/stderr.";
// Must stay a prefix of the default above, because wrappedDescription searches for it; a
// description without these words keeps its own opening and gains only the note.
constexpr std::string_view kBashLead = "Execute a command in the shell";

std::string wrappedDescription(const tool::Tool& inner, std::string_view lead, std::string_view note) {
  std::string text(strings::TrimSpace(inner.Description()));
  // A blank inner description falls back to the default, which then reads "Execute a foreground
  // command in the shell and return combined stdout/stderr." plus the note.
  if (text.empty()) text = kDefaultBashDescription;
  return strings::Replace(text, kBashLead, lead, 1) + std::string(note);
}

class ForegroundOnlyBashTool final : public tool::Tool {
 public:
  explicit ForegroundOnlyBashTool(tool::ToolPtr inner) : inner_(std::move(inner)) {}

  std::string Description() const override {
    return wrappedDescription(*inner_, "Execute a foreground command in the shell",
                              " Background execution is unavailable inside subagents.");
  }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    auto json = tool::parseToolArgs(args);
    if (!json) return {"", json.error()};
    bool background = false;
    bool preserve = false;
    // An absent flag leaves false, but one of the wrong type, such as "yes", ends the call with an
    // error instead of counting as false.
    if (Error err = tool::argsError(GetBool(*json, "run_in_background", &background))) return {"", err};
    if (Error err = tool::argsError(GetBool(*json, "preserve_background_processes", &preserve)))
      return {"", err};
    if (background) {
      return {"", Error::New("background bash is unavailable in subagents; run a foreground command or ask the "
                             "parent agent to start a background job")};
    }
    // Kept processes would outlive the sub-agent that started them.
    if (preserve) {
      return {"", Error::New("preserve_background_processes is unavailable in subagents; every process a "
                             "command leaves behind ends with it, so ask the parent agent to start long-lived "
                             "processes")};
    }
    // Forwards the caller's own text; the parsed json served only to check the flags.
    return inner_->Execute(ctx, args);
  }
  std::string Name() const override { return "bash"; }
  bool ReadOnly() const override { return inner_->ReadOnly(); }
  std::string Schema() const override {
    // Offers only the command; Execute still checks both flags, since a model can send keys the
    // schema does not list.
    return R"({"type":"object","properties":{"command":{"type":"string","description":"Shell command to execute in the foreground"}},"required":["command"]})";
  }

 private:
  tool::ToolPtr inner_;
};

constexpr std::string_view kReadOnlyBashNotRunAsJudged =
    "blocked: bash command could not be run exactly as it was judged. Use a simple read-only command.";

class ReadOnlyBashTool final : public tool::Tool {
 public:
  ReadOnlyBashTool(tool::ToolPtr inner, std::string_view workspace_root) : inner_(std::move(inner)) {
    // Takes its own copy, as the view need not outlive the constructor.
    policy_.workspace_root = std::string(workspace_root);
  }

  std::string Description() const override {
    return wrappedDescription(*inner_, "Execute a foreground read-only command in the shell",
                              " Only plan-mode safe read-only commands are allowed; shell operators, background "
                              "execution, process preservation, and write-capable arguments are blocked.");
  }
  tool::ExecuteResult Execute(const Context& ctx, std::string_view args) const override {
    // Judges the whole argument text, not just the command, so a background flag can block an
    // otherwise readable "cat notes.txt".
    planmode::Decision d = policy_.Decide("bash", true, false, planmode::PlanSafety::kNone, args);
    if (d.blocked) return {d.message, {}};
    // The shell runs the words that were judged, never a second reading of the line.
    auto exact = planmode::WithCommand(args, d.exact_command);
    // Passing the policy is not enough: with no exact command, or when it cannot be put into the
    // arguments, nothing runs.
    if (d.exact_command.empty() || !exact) return {std::string(kReadOnlyBashNotRunAsJudged), {}};
    return inner_->Execute(ctx, *exact);
  }
  std::string Name() const override { return "bash"; }
  // Fixed, unlike the foreground-only form: a wrapped shell that reports itself a writer still
  // counts as read-only here.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"command":{"type":"string","description":"Read-only shell command to execute in the foreground. Must match the plan-mode safe bash policy."}},"required":["command"]})";
  }

 private:
  tool::ToolPtr inner_;
  planmode::Policy policy_;
};

}  // namespace

tool::ToolPtr ForegroundOnlyBash(tool::ToolPtr inner) {
  return std::make_shared<ForegroundOnlyBashTool>(std::move(inner));
}

tool::ToolPtr ReadOnlyBash(tool::ToolPtr inner, std::string_view workspace_root) {
  return std::make_shared<ReadOnlyBashTool>(std::move(inner), workspace_root);
}

}  // namespace kestrune::agent
