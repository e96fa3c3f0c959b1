#include "agent/gate_chain.h"

#include "agent/agent_steps.h"
#include "agent/context_values.h"
#include "agent/gate.h"
#include "agent/language.h"
#include "agent/narrowing.h"
#include "agent/writer_call.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "evidence/ledger.h"
#include "jobs/job_context.h"
#include "memory/queue.h"
#include "planmode/planmode.h"
#include "provider/history_repair.h"
#include "tool/call_args.h"
#include "tool/progress.h"
#include "tool/registry.h"

namespace kestrune::agent {
namespace {

const ContextKey<int64_t> kSubagentDepthKey{"sub-agent depth"};

ToolOutcome blockedOutcome(std::string output, std::string err_msg) {
  return ToolOutcome{std::move(output), true, std::move(err_msg), false, ""};
}

ToolOutcome shortenedOutcome(std::string_view text, std::string err_msg) {
  TruncatedOutput t = truncateToolOutput(text);
  bool truncated = !t.notice.empty();
  return ToolOutcome{std::move(t.text), false, std::move(err_msg), truncated, std::move(t.notice)};
}

// A tool's failure as the model sees it; arguments that are not JSON at all come
// with the schema they should follow.
ToolOutcome toolErrorOutcome(const tool::Tool& t, const provider::ToolCall& call, const Error& err,
                             std::string text) {
  if (!provider::IsValidJSON(call.arguments)) {
    text = std::string(strings::TrimRight(text, "\n")) +
           "\nThe arguments were not valid JSON. Re-emit them exactly per this schema:\n" + t.Schema();
  }
  return shortenedOutcome(Sprintf("error: %v\n%s", err, text), firstLine(err.Text()));
}

// "blocked: " and the gate's reason when it says anything, else the fallback.
std::string declinedText(const std::string& reason, std::string_view fallback) {
  return "blocked: " + (strings::TrimSpace(reason).empty() ? std::string(fallback) : reason);
}

struct TrustCheck {
  bool trusted = false;
  ToolOutcome outcome;
  bool handled = false;
  bool asked = false;  // trusted by a person who read the call as written
};

constexpr std::string_view kNotRunAsJudged =
    "blocked: bash command in plan mode could not be run exactly as it was judged. Use a simple read-only "
    "command while planning.";

TrustCheck askTrust(PlanModeReadOnlyTrustGate& gate, const Context& ctx,
                    const PlanModeReadOnlyTrustRequest& req, std::string_view aborted_format,
                    std::string_view declined, std::string_view declined_err) {
  GateDecision d = gate.CheckPlanModeReadOnlyTrust(ctx, req);
  if (d.err)
    return {false, blockedOutcome(Sprintf(aborted_format, d.err), Sprintf("blocked: %v", d.err)), true};
  if (!d.allowed)
    return {false, blockedOutcome(declinedText(d.reason, declined), std::string(declined_err)), true};
  return {true, {}, true, d.asked};
}

TrustCheck checkPlanModeMCPReadOnlyTrust(TurnEngine& a, const Context& ctx, const tool::Tool& t,
                                         const provider::ToolCall& call) {
  auto gate = a.planModeReadOnlyTrust();
  MCPTrustTarget target = planModeMCPTrustTarget(call.name, t);
  if (!gate || !target.found) return {};
  PlanModeReadOnlyTrustRequest req{call.name, target.server, target.raw_tool, "", "", call.arguments};
  return askTrust(
      *gate, ctx, req, "blocked: plan-mode read-only trust approval aborted (%v)",
      "the user declined to trust this MCP read-only hint — do not retry it; continue planning with "
      "other trusted read-only tools.",
      "blocked by plan-mode MCP read-only trust");
}

TrustCheck checkPlanModeBashReadOnlyTrust(TurnEngine& a, const Context& ctx,
                                          const planmode::ReadOnlyCommandTrust* trust,
                                          const provider::ToolCall& call) {
  auto gate = a.planModeReadOnlyTrust();
  if (!gate || trust == nullptr || strings::TrimSpace(trust->prefix).empty()) return {};
  PlanModeReadOnlyTrustRequest req{
      "plan_mode_read_only_command", "", "", trust->command, trust->prefix, call.arguments};
  return askTrust(
      *gate, ctx, req, "blocked: plan-mode read-only command trust approval aborted (%v)",
      "the user declined to trust this bash command as read-only for plan mode — do not retry it; "
      "continue planning with other trusted read-only tools.",
      "blocked by plan-mode bash read-only trust");
}

planmode::PlanSafety planSafety(const tool::Tool& t) {
  switch (tool::ClassifyPlanMode(t)) {
    case tool::PlanModeClass::kSafe:
      return planmode::PlanSafety::kPlanSafe;
    case tool::PlanModeClass::kUnsafe:
      return planmode::PlanSafety::kNotPlanSafe;
    default:
      return planmode::PlanSafety::kNone;
  }
}

// The tool's preview and its run, with an exception turned into the call's failure.
Result<diff::Change> previewCatching(const tool::Tool& t, const provider::ToolCall& call) {
  try {
    return tool::As<tool::Previewer>(t)->Preview(call.arguments);
  } catch (...) {
    return Fail(thrownToolError(call.name));
  }
}

tool::ExecuteResult executeCatching(const tool::Tool& t, const Context& ctx, const provider::ToolCall& call) {
  try {
    return t.Execute(ctx, call.arguments);
  } catch (...) {
    return {"", thrownToolError(call.name)};
  }
}

// Sets a "run_in_background": true in arguments that parse as an object.
bool runsInBackground(std::string_view args) {
  auto parsed = ParseJson(args);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("run_in_background");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Error thrownToolError(std::string_view tool_name) {
  return Errorf("tool %q threw: %w", tool_name, ErrorFromCurrentException());
}

bool isDurableEditTool(std::string_view name) {
  static constexpr std::string_view kNames[] = {"edit_file",    "move_file",     "multi_edit",   "write_file",
                                                "delete_range", "delete_symbol", "notebook_edit"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool serializedWithoutPreview(const tool::Tool& t) {
  if (t.ReadOnly()) return false;
  std::string name = t.Name();
  return name == "bash" || tool::As<tool::MCPMetadata>(t) != nullptr || tool::SplitMCPName(name).ok;
}

Context WithSubagentDepth(const Context& ctx, int64_t depth) {
  return WithValue(ctx, kSubagentDepthKey, depth < 0 ? int64_t{0} : depth);
}

int64_t SubagentDepthFromContext(const Context& ctx) {
  const int64_t* v = ctx.Value(kSubagentDepthKey);
  return v == nullptr ? 0 : *v;
}

Context WithChecks(const Context& ctx, std::vector<VerifyCheck> checks) {
  return evidence::WithHostChecks(ctx, std::move(checks));
}

const std::vector<VerifyCheck>* ChecksFromContext(const Context& ctx) {
  return evidence::HostChecksFromContext(ctx);
}

MCPTrustTarget planModeMCPTrustTarget(std::string_view name, const tool::Tool& t) {
  if (const auto* mcp = tool::As<tool::MCPMetadata>(t)) {
    std::string server(strings::TrimSpace(mcp->MCPServerName()));
    std::string raw(strings::TrimSpace(mcp->MCPRawToolName()));
    if (!server.empty() && !raw.empty()) return {server, raw, true};
  }
  tool::MCPName split = tool::SplitMCPName(name);
  return {split.server, split.tool, split.ok};
}

Context TurnEngine::toolCallContext(const Context& ctx, const provider::ToolCall& call) {
  Context c = WithCallContext(ctx, CallRecord{call.id, sink_, asker(), PlanMode()});
  c = WithSubagentDepth(c, settings_.subagent_depth);
  if (evidence_) {
    c = evidence::WithLedger(c, evidence_);
    SessionPtr session = Session();
    c = evidence::WithSessionMessages(c, session ? session->Snapshot() : Messages{});
  }
  if (!settings_.project_checks.empty()) c = WithChecks(c, settings_.project_checks);
  if (jobs_) c = jobs::WithManager(c, jobs_);
  if (std::string lang = ResponseLanguage(); lang != kLanguageAuto)
    c = WithResponseLanguagePreference(c, lang);
  if (std::string lang = ReasoningLanguage(); lang != kLanguageAuto)
    c = WithReasoningLanguagePreference(c, lang);
  if (auto queue = memoryQueue()) c = memory::WithQueue(c, queue);
  event::SinkPtr sink = sink_;
  std::string id = call.id;
  return tool::WithProgress(c, [sink, id](std::string_view text) {
    event::Event e;
    e.kind = event::Kind::kToolProgress;
    e.tool.id = id;
    e.tool.output = std::string(text);
    sink->Emit(e);
  });
}

// The refusals before anything runs: guards, plan mode, gate, pre-tool hook. On
// a pass, sets *trusted_read_only when plan mode accepted a trusted bash command,
// and *judged_args to the arguments that run the exact words plan mode or the gate
// judged when they let the line through without a person reading it (empty: run as
// called).
std::optional<ToolOutcome> TurnEngine::admitCall(const Context& ctx, const tool::Tool& t,
                                                 const provider::ToolCall& call, bool* trusted_read_only,
                                                 std::string* judged_args) {
  if (auto text = repeatedSuccessBlock(t, call)) return blockedOutcome(*text, "blocked by loop guard");
  if (auto text = staleAnchorEditBlock(call)) return blockedOutcome(*text, "blocked: fresh read required");
  bool plan_asked = false;  // a person trusted the line while planning, reading it as written
  if (PlanMode()) {
    planmode::Policy policy{settings_.plan_mode_allowed_tools, settings_.plan_mode_read_only_commands,
                            settings_.workspace_root};
    planmode::PlanSafety safety = planSafety(t);
    bool untrusted = tool::UntrustedReadOnly(t);
    planmode::Decision d = policy.Decide(call.name, t.ReadOnly(), untrusted, safety, call.arguments);
    // Let through unread by a person: the shell runs the words that were judged.
    bool run_judged = !d.blocked;
    if (d.blocked) {
      TrustCheck check;
      if (d.trust) {
        check = checkPlanModeBashReadOnlyTrust(*this, ctx, &*d.trust, call);
        if (check.handled && check.trusted) *trusted_read_only = true;
        run_judged = check.handled && check.trusted && !check.asked;
        plan_asked = check.handled && check.trusted && check.asked;
      } else if (t.ReadOnly() && untrusted && safety != planmode::PlanSafety::kNotPlanSafe) {
        check = checkPlanModeMCPReadOnlyTrust(*this, ctx, t, call);
      }
      if (check.handled && !check.trusted) return check.outcome;
      if (!check.handled) return blockedOutcome(d.message, "blocked: plan mode is read-only");
    }
    if (run_judged && strings::TrimSpace(call.name) == "bash") {
      auto exact = d.exact_command.empty() ? Result<std::string>(std::unexpected(Error::New("not built")))
                                           : planmode::WithCommand(call.arguments, d.exact_command);
      if (!exact) return blockedOutcome(std::string(kNotRunAsJudged), "blocked: plan mode is read-only");
      *judged_args = *std::move(exact);
    }
  }
  std::string gated = judged_args->empty() ? call.arguments : *judged_args;
  GateDecision g = CheckGate(gate().get(), ctx, call.name, gated, t.ReadOnly() || *trusted_read_only);
  if (g.err)
    return blockedOutcome(Sprintf("blocked: %s (%v)", g.reason, g.err), Sprintf("blocked: %v", g.err));
  if (!g.allowed) return blockedOutcome("blocked: " + g.reason, "blocked by permission policy");
  // A line the gate let through by its rules or a grant, unread by a person, runs
  // the words it judged; one a person was asked about while planning runs as read.
  if (!g.run_args.empty() && !plan_asked) *judged_args = std::move(g.run_args);
  const std::string& args = judged_args->empty() ? call.arguments : *judged_args;
  if (hooks_) {
    ToolHooks::PreToolUseResult pre = hooks_->PreToolUse(ctx, call.name, args);
    if (pre.blocked) {
      return blockedOutcome(
          "blocked: " + (pre.reason.empty() ? std::string("blocked by a PreToolUse hook") : pre.reason),
          "blocked by PreToolUse hook");
    }
  }
  return std::nullopt;
}

Context TurnEngine::withApprovalPreview(const Context& ctx, const tool::Tool& t, const provider::ToolCall& call) {
  // Only shown: the change the call makes is previewed again once it is let through,
  // against the files as they are then.
  return WithApprovalPreview(ctx, [this, &t, &call] {
    auto change = previewCatching(t, call);
    if (!change) return;
    event::Event e;
    e.kind = event::Kind::kToolPreview;
    e.tool.id = call.id;
    e.tool.name = call.name;
    e.tool.file_diff = {change->diff, change->added, change->removed};
    sink_->Emit(e);
  });
}

ToolOutcome TurnEngine::executeOneWithPreview(const Context& ctx, const PreviewFunc& preview,
                                         const provider::ToolCall& call) {
  // Arguments cut at the output limit are not what the model meant, even where a
  // repair could close them into a path or a command short of its end: the call is
  // answered, never judged or run.
  if (call.cut) {
    std::string err(provider::kCutToolCallResult);
    return ToolOutcome{"error: " + err, false, err, false, ""};
  }
  tool::ToolPtr found = lookupTool(call.name);
  if (found == nullptr) {
    if (tool_surface_) tool_surface_->failOpen();
    std::string err = call.name == provider::kUnnamedToolCall
                          ? "the tool call has no tool name; call one of the offered tools by its name"
                          : Sprintf("unknown tool %q", call.name);
    return ToolOutcome{"error: " + err, false, err, false, ""};
  }
  const tool::Tool& t = *found;
  // Arguments read one way by the gate and another by the tool would let the gate
  // judge something else than what runs; arguments no tool decodes are not worth
  // anyone's approval.
  if (Error err = tool::CheckCallArgs(t.Schema(), call.arguments)) return toolErrorOutcome(t, call, err, "");
  bool read_only = t.ReadOnly();
  bool previewer = !read_only && tool::As<tool::Previewer>(t) != nullptr;
  bool trusted_read_only = false;
  std::string judged_args;
  if (auto refused = admitCall(previewer ? withApprovalPreview(ctx, t, call) : ctx, t, call,
                               &trusted_read_only, &judged_args))
    return *refused;
  provider::ToolCall judged_call;
  if (!judged_args.empty()) {
    judged_call = call;
    judged_call.arguments = std::move(judged_args);
  }
  return admittedCall(ctx, preview, t, judged_call.arguments.empty() ? call : judged_call, previewer);
}

ToolOutcome TurnEngine::admittedCall(const Context& ctx, const PreviewFunc& preview, const tool::Tool& t,
                                     const provider::ToolCall& call, bool previewer) {
  bool read_only = t.ReadOnly();
  const auto* declarer = tool::As<tool::DurablePreviewDeclarer>(t);
  bool barrier = !read_only && (isDurableEditTool(call.name) ||
                                (declarer != nullptr && declarer->RequiresDurablePreview(call.arguments)));
  // The slot lives until this function returns: lease first, then the writer lock.
  WriterSlot slot;
  WriterAuthority::Hooks hooks;
  if (IsWriterCall(t, call.arguments, barrier) || serializedWithoutPreview(t)) {
    auto acquired = AcquireWriterSlot(ctx, writer_authority_);
    if (!acquired)
      return blockedOutcome(WriterBlockedOutput(acquired.error()), "blocked by workspace mutation authority");
    slot = std::move(*acquired);
    hooks = slot.hooks();
  }
  bool hooks_required = barrier && (hooks.before || hooks.after);
  if (hooks_required && !(hooks.before && hooks.after)) {
    return blockedOutcome("blocked: writer safety boundary is incomplete",
                          "blocked by writer safety boundary");
  }
  if (hooks_required && !previewer) {
    return blockedOutcome("blocked: writer safety preview is unavailable for " + call.name,
                          "blocked by writer safety boundary");
  }
  std::optional<diff::Change> previewed;
  if (previewer) {
    auto change = previewCatching(t, call);
    if (!change && hooks_required) {
      return blockedOutcome("blocked: writer safety preview unavailable (" + change.error().Text() + ")",
                            "blocked by writer safety boundary");
    }
    if (change) {
      change->correlation = NextEditCorrelationID();
      if (preview) preview(*change);
      if (hooks.before) {
        if (Error err = hooks.before(*change)) {
          return blockedOutcome("blocked: writer safety boundary unavailable (" + err.Text() + ")",
                                "blocked by writer safety boundary");
        }
      }
      previewed = std::move(*change);
    }
  }
  return runAdmittedCall(ctx, t, call, previewed ? &*previewed : nullptr, hooks.after);
}

ToolOutcome TurnEngine::runAdmittedCall(const Context& ctx, const tool::Tool& t, const provider::ToolCall& call,
                                   const diff::Change* previewed, const AfterEditHook& after) {
  tool::ExecuteResult res = executeCatching(t, toolCallContext(ctx, call), call);
  if (call.name == kCatalogToolName) {
    auto name = parseConnectAvailableToolName(call.arguments);
    auto tools = Tools();
    bool activated = !res.err && name && tool_surface_ && tool_surface_->activate(*name, tools.get());
    if (!activated) {
      if (tool_surface_) tool_surface_->failOpen();
      if (!res.err) res = {"", Error::New(std::string(kCatalogNoLongerRegistered))};
    }
  }
  Error receipt_err;
  if (previewed != nullptr && after) {
    receipt_err = after(EditReceipt{call.id, call.name, *previewed, !res.err});
  }
  if (evidence_) {
    evidence::Receipt receipt =
        evidence::ReceiptFromToolCall(call.name, call.arguments, !res.err, t.ReadOnly());
    evidence_.Record(receipt);
    if (!res.err && call.name == "complete_step") advanceCanonicalTodo(receipt.step);
    if (!res.err && call.name == "todo_write") setTodoState(receipt.todos);
  }
  if (hooks_) hooks_->PostToolUse(ctx, call.name, call.arguments, res.text);

  if (receipt_err) {
    std::string text = Sprintf("error: writer safety receipt failed: %v", receipt_err);
    if (res.err) text = Sprintf("error: %v\n%s", res.err, text);
    return shortenedOutcome(text, "writer safety receipt failed");
  }
  if (!res.err) {
    recordRepeatSuccess(t, call);
    if (hooks_ && call.name == "task" && !runsInBackground(call.arguments))
      hooks_->SubagentStop(ctx, res.text);
    return shortenedOutcome(res.text, "");
  }
  return toolErrorOutcome(t, call, res.err, res.text);
}

}  // namespace kestrune::agent
