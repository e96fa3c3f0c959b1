/*
 * Turns each session event into a payload, sends it through hook::Run and reduces the outcomes to
 * what the caller needs. The event methods share one path: payload fills in the event and
 * directory, run executes the hooks, and handle reports what did not pass and picks the reason for
 * a block. SessionStart, PostLLMCall and PreCompact then read the same outcomes again for the text
 * the hooks printed. CompletionGate stands apart: it finds its hook in hooks_, calls
 * RunResolvedHook directly and answers through its verdict alone, without the notify callback.
 */
#include "hook/runner.h"

#include <algorithm>

#include "base/strings.h"
#include "hook/output.h"

namespace kestrune::hook {

Runner::Runner(std::vector<ResolvedHook> hooks, std::string cwd, Notify notify, Spawner spawner)
    : hooks_(std::move(hooks)),
      cwd_(std::move(cwd)),
      notify_(std::move(notify)),
      spawner_(std::move(spawner)) {}

bool Runner::Has(std::string_view event) const {
  return std::ranges::any_of(hooks_, [event](const ResolvedHook& h) { return h.event == event; });
}

Payload Runner::payload(std::string_view event) const {
  Payload p;
  p.event = event;
  p.cwd = cwd_;
  return p;
}

RunResult Runner::run(const Context& ctx, const Payload& p) const {
  // Saves encoding the payload when there is nobody to read it.
  if (hooks_.empty()) return {.event = p.event, .outcomes = {}, .blocked = false};
  return hook::Run(ctx, hooks_, spawner_, p);
}

void Runner::report(const Outcome& o) const {
  if (notify_) notify_(Notice{FormatOutcome(o), SayOutcome(o)});
}

// Since Run stops at a block, at most one outcome sets the reason, and it is the same line that
// report sends. Warnings and errors are reported but leave the reason empty.
Block Runner::handle(const RunResult& r) const {
  Block b{.blocked = r.blocked, .reason = ""};
  for (const Outcome& o : r.outcomes) {
    if (o.decision == kPass) continue;
    report(o);
    if (o.decision == kBlock) b.reason = FormatOutcome(o);
  }
  return b;
}

agent::ToolHooks::PreToolUseResult Runner::PreToolUse(const Context& ctx, std::string_view tool,
                                                      std::string_view args) {
  Payload p = payload("PreToolUse");
  p.tool_name = tool;
  // If this is not valid JSON the hooks read an empty line instead of the record, but they still
  // run and can still block.
  p.tool_args = args;
  Block b = handle(run(ctx, p));
  return {.blocked = b.blocked, .reason = std::move(b.reason)};
}

void Runner::PostToolUse(const Context& ctx, std::string_view tool, std::string_view args,
                         std::string_view output) {
  Payload p = payload("PostToolUse");
  p.tool_name = tool;
  p.tool_args = args;
  p.tool_result = output;
  handle(run(ctx, p));
}

void Runner::PermissionRequest(const Context& ctx, std::string_view tool, std::string_view subject,
                               std::string_view args) {
  Payload p = payload("PermissionRequest");
  p.tool_name = tool;
  p.tool_args = args;
  p.subject = subject;
  handle(run(ctx, p));
}

Block Runner::PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn) {
  Payload p = payload("UserPromptSubmit");
  p.prompt = prompt;
  p.turn = turn;
  return handle(run(ctx, p));
}

void Runner::Stop(const Context& ctx, std::string_view last_assistant, int64_t turn) {
  Payload p = payload("Stop");
  p.last_assistant = last_assistant;
  // A turn of 0 is left out of the record.
  p.turn = turn;
  handle(run(ctx, p));
}

std::vector<std::string> Runner::SessionStart(const Context& ctx) {
  const RunResult r = run(ctx, payload("SessionStart"));
  // Comes before the parsing below, so notices of hooks that failed precede warnings about the
  // output of hooks that passed.
  handle(r);
  std::vector<std::string> contexts;
  for (const Outcome& o : r.outcomes) {
    if (o.decision != kPass) continue;
    ParsedOutput parsed = ParseOutput("SessionStart", o.stdout_text);
    for (const std::string& warning : parsed.warnings) {
      // A warning travels as an outcome of its own, so its notice names the hook like any other.
      // The hook's real outcome stays a pass.
      Outcome w;
      w.hook = o.hook;
      w.decision = kWarn;
      w.stdout_text = warning;
      report(w);
    }
    if (!parsed.context.empty()) contexts.push_back(std::move(parsed.context));
  }
  return contexts;
}

void Runner::SessionEnd(const Context& ctx) {
  handle(run(ctx, payload("SessionEnd")));
}

void Runner::SubagentStop(const Context& ctx, std::string_view text) {
  Payload p = payload("SubagentStop");
  p.last_assistant = text;
  handle(run(ctx, p));
}

void Runner::Notification(const Context& ctx, std::string_view message) {
  Payload p = payload("Notification");
  p.message = message;
  handle(run(ctx, p));
}

std::string Runner::PostLLMCall(const Context& ctx, std::string_view reasoning, int round) {
  // run skips its work only when there are no hooks at all; this also spares a session whose hooks
  // are all for other events.
  if (!Has("PostLLMCall")) return std::string(reasoning);
  Payload p = payload("PostLLMCall");
  p.turn = round;
  p.reasoning = reasoning;
  const RunResult r = run(ctx, p);
  handle(r);
  // By now all hooks for the event have run, as this event cannot block. The first that passed
  // with more than white space wins; blank output keeps the reasoning, so a hook cannot erase it.
  for (const Outcome& o : r.outcomes) {
    const std::string_view out = strings::TrimSpace(o.stdout_text);
    if (o.decision == kPass && !out.empty()) return std::string(out);
  }
  return std::string(reasoning);
}

std::string Runner::PreCompact(const Context& ctx, std::string_view trigger) {
  Payload p = payload("PreCompact");
  p.trigger = trigger;
  const RunResult r = run(ctx, p);
  handle(r);
  std::string joined;
  // The decision is not looked at, unlike in SessionStart and PostLLMCall: text printed by a hook
  // that exits with 1 is reported as a warning and joined as well.
  for (const Outcome& o : r.outcomes) {
    const std::string_view out = strings::TrimSpace(o.stdout_text);
    if (out.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += out;
  }
  return joined;
}

CompletionVerdict Runner::CompletionGate(const Context& ctx, const CompletionGatePayload& payload) {
  // The pointers stay good because hooks_ is const and lives as long as the runner.
  std::vector<const ResolvedHook*> gates;
  for (const ResolvedHook& h : hooks_) {
    if (h.event == "CompletionGate") gates.push_back(&h);
  }
  if (gates.empty()) return {.action = std::string(kGatePass), .feedback = "", .warning = ""};
  auto failOpen = [](std::string w) {
    return CompletionVerdict{.action = std::string(kGateFailOpen), .feedback = "", .warning = std::move(w)};
  };
  // Tested before anything starts, so with two gates neither runs.
  if (gates.size() > 1) {
    return failOpen("multiple CompletionGate commands are configured; skipped all completion gates");
  }
  Result<std::string> encoded = EncodeCompletionPayload(payload);
  if (!encoded) return failOpen("CompletionGate payload could not be encoded; completion gate was skipped");
  const ResolvedHook& gate = *gates[0];
  std::string cwd = gate.cwd;
  // The gate's own directory comes first, then the payload's workspace root, then the session's
  // directory.
  if (cwd.empty()) cwd = payload.workspace_root.empty() ? cwd_ : payload.workspace_root;
  const SpawnInput in{
      .command = gate.command,
      .cwd = cwd,
      .env = gate.env,
      .stdin_text = *encoded + "\n",
      .timeout = gate.timeout > 0 ? std::chrono::milliseconds(gate.timeout) : std::chrono::seconds(30)};
  return GateVerdict(RunResolvedHook(ctx, gate, spawner_, in));
}

}  // namespace kestrune::hook
