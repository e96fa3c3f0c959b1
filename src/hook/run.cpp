/*
 * Picks the hooks that fit a payload, runs them in list order and sorts each result into pass,
 * warn, block or error. Run encodes the payload once, then takes each hook through MatchesTool,
 * HookTimeout, RunResolvedHook and DecideOutcome. The loop ends at the first block, so a blocking
 * outcome is the last in the list. Nothing is kept from one call to the next.
 */
#include "hook/run.h"

#include <re2/re2.h>

#include "base/format.h"
#include "base/timeutil.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::hook {
namespace {

// Gives a file the shape of a command's result, so the later steps need no special case: a failed
// read counts as a start error and becomes an error outcome, a good one has exit code 0 and
// passes.
SpawnResult readContextFile(const std::string& path) {
  SpawnResult r;
  Result<std::string> text = pathaudit::ReadFile(path);
  if (!text) {
    r.spawn_err = text.error();
    return r;
  }
  r.exit_code = 0;
  r.truncated = text->size() > kOutputCap;
  // substr stops at the end of the text, so a shorter file comes through whole; one of exactly
  // kOutputCap bytes is not marked truncated.
  r.stdout_text = text->substr(0, kOutputCap);
  return r;
}

std::string stderrFor(const SpawnResult& r, std::chrono::milliseconds timeout) {
  if (!r.stderr_text.empty()) return r.stderr_text;
  if (r.spawn_err) return r.spawn_err.Text();
  if (r.timed_out) return "hook timed out after " + FormatDuration(timeout);
  return "";
}

}  // namespace

bool EventNamesTool(std::string_view event) {
  return event == "PreToolUse" || event == "PostToolUse" || event == "PermissionRequest";
}

bool IsBlocking(std::string_view event) {
  return event == "PreToolUse" || event == "UserPromptSubmit";
}

bool MatchesTool(const ResolvedHook& hook, std::string_view tool) {
  if (!EventNamesTool(hook.event)) return true;
  if (hook.match.empty() || hook.match == "*") return true;
  RE2::Options opts;
  opts.set_log_errors(false);
  // The group puts the anchors around all alternatives: edit_file|write_file accepts either full
  // name, and edit does not accept edit_file.
  const RE2 re("^(?:" + hook.match + ")$", opts);
  return re.ok() && RE2::FullMatch(tool, re);
}

std::chrono::milliseconds HookTimeout(const ResolvedHook& hook) {
  // In milliseconds; zero and negative values count as not set.
  if (hook.timeout > 0) return std::chrono::milliseconds(hook.timeout);
  const bool quick = IsBlocking(hook.event) || hook.event == "PermissionRequest";
  return quick ? std::chrono::seconds(5) : std::chrono::seconds(30);
}

// The order of the tests matters: a timed-out run may carry exit code -1, which alone would only
// warn, so the time-out is looked at first. Exit code 2 blocks for PreToolUse but warns for
// PostToolUse.
std::string_view DecideOutcome(std::string_view event, const SpawnResult& r) {
  if (r.spawn_err) return kError;
  if (r.timed_out) return IsBlocking(event) ? kBlock : kWarn;
  if (r.exit_code == 0) return kPass;
  if (r.exit_code == 2) return IsBlocking(event) ? kBlock : kWarn;
  return kWarn;
}

SpawnResult RunResolvedHook(const Context& ctx, const ResolvedHook& hook, const Spawner& spawner,
                            const SpawnInput& in) {
  if (hook.scope == kScopePlugin && !hook.context_file.empty()) return readContextFile(hook.context_file);
  return spawner ? spawner(ctx, in) : DefaultSpawner(ctx, in);
}

RunResult Run(const Context& ctx, const std::vector<ResolvedHook>& hooks, const Spawner& spawner,
              const Payload& payload) {
  RunResult result{.event = payload.event, .outcomes = {}, .blocked = false};
  Result<std::string> encoded = EncodePayload(payload);
  // When the payload cannot be encoded the hooks still run and read just an empty line.
  const std::string stdin_text = (encoded ? *encoded : std::string()) + "\n";
  for (const ResolvedHook& hook : hooks) {
    if (hook.event != payload.event || !MatchesTool(hook, payload.tool_name)) continue;
    const std::chrono::milliseconds timeout = HookTimeout(hook);
    const SpawnInput in{.command = hook.command,
                        .cwd = hook.cwd.empty() ? payload.cwd : hook.cwd,
                        .env = hook.env,
                        .stdin_text = stdin_text,
                        .timeout = timeout};
    const auto start = std::chrono::steady_clock::now();
    const SpawnResult r = RunResolvedHook(ctx, hook, spawner, in);
    Outcome o{.hook = hook,
              .decision = std::string(DecideOutcome(payload.event, r)),
              .exit_code = r.exit_code,
              .stdout_text = r.stdout_text,
              .stderr_text = stderrFor(r, timeout),
              .timed_out = r.timed_out,
              .truncated = r.truncated,
              .duration = std::chrono::steady_clock::now() - start,
              .timed_out_after = r.timed_out && r.stderr_text.empty() && !r.spawn_err ? timeout : std::chrono::milliseconds(0)};
    // Taken before the move below, after which the content of o can no longer be relied on.
    const bool block = o.decision == kBlock;
    result.outcomes.push_back(std::move(o));
    if (block) {
      result.blocked = true;
      break;
    }
  }
  return result;
}

}  // namespace kestrune::hook
