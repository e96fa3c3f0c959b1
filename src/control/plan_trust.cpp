// The plan-mode trust questions: whether an MCP tool's own read-only hint, or a shell
// command prefix outside the built-in read-only set, may be taken as read-only while
// planning. Only a person answers them; no approval mode does.
#include "agent/collaborators.h"
#include "base/format.h"
#include "base/strings.h"
#include "control/approval_manager.h"
#include "control/controller.h"
#include "control/remembered_permissions.h"
#include "permission/gate.h"

namespace kestrune::control {
namespace {

// These texts travel in the decision's reason or in the prompt: the missing-metadata and declined
// ones go back with a refusal, the two trust reasons are shown with the question.
constexpr std::string_view kMCPMetadataMissing =
    "this MCP tool did not expose enough metadata to remember a read-only trust decision.";
constexpr std::string_view kMCPTrustReason =
    "This MCP tool reports read-only, but external read-only hints need your confirmation before plan mode "
    "can use them. Choose always allow to remember this trust for future planning and read-only research.";
constexpr std::string_view kMCPTrustDeclined =
    "the user declined to trust this MCP read-only hint — do not retry it; continue with other trusted "
    "read-only tools or ask how to proceed.";
constexpr std::string_view kBashTrustReason =
    "This bash command is not in Kestrune's built-in read-only set. Confirm only if this exact prefix is "
    "read-only for planning and research. Auto/YOLO approval cannot answer this trust prompt.";
constexpr std::string_view kBashTrustDeclined =
    "the user declined to trust this bash command as read-only for plan mode — do not retry it; continue "
    "with "
    "other trusted read-only tools or ask how to proceed.";

// Carries the error along with the refusal, so a prompt that ended without an answer can be told
// from a person's "no", which returns an empty error.
agent::GateDecision Aborted(Error err) {
  return {false, std::string(permission::kAbortedReason), std::move(err)};
}

}  // namespace

// Routes on the normalised prefix: a non-empty one makes this a shell question, and otherwise the
// request is judged as an MCP tool by its server and raw tool names.
agent::GateDecision Controller::checkPlanModeReadOnlyTrust(const Context& ctx,
                                                           const agent::PlanModeReadOnlyTrustRequest& req) {
  std::string prefix = NormalizePlanModeReadOnlyCommandPrefix(req.prefix);
  if (!prefix.empty()) return checkBashReadOnlyCommandTrust(ctx, prefix, req);
  std::string server(strings::TrimSpace(req.server_name));
  std::string tool(strings::TrimSpace(req.raw_tool_name));
  // Both names are needed for the subject and for the remembered trust, so without either one the
  // request is refused with no prompt.
  if (server.empty() || tool.empty()) return {false, std::string(kMCPMetadataMissing), {}};
  // For server "docs" and tool "search" this starts "MCP docs/search as read-only". The prompt and
  // the session grant share this string, so the grant names exactly what the person was shown.
  std::string subject = Sprintf("MCP %s/%s as read-only for planning and research", server, tool);
  auto answer = requestApprovalDecisionWithOptions(ctx, req.tool_name, subject, kMCPTrustReason, req.args,
                                                   true, [&](const ApprovalAnswer& a) {
                                                     // An allow without the session flag records nothing
                                                     // here and covers this call alone.
                                                     if (a.allow && a.session)
                                                       approval_->grantSession(req.tool_name, subject);
                                                   });
  // An error must be handled before the answer is read; there is no answer to dereference in that
  // case.
  if (!answer) return Aborted(answer.error());
  if (!answer->allow) return {false, std::string(kMCPTrustDeclined), {}};
  // Saving needs both the person's choice and an installed handler. Its outcome is only reported:
  // the call stays allowed even when the save fails.
  if (answer->persist && on_remember_mcp_read_only_trust_) {
    emitMCPReadOnlyTrustResult(on_remember_mcp_read_only_trust_(server, tool));
  }
  return {true, "", {}};
}

// Expects the prefix already normalised and non-empty, as checkPlanModeReadOnlyTrust passes it,
// since the lookup and the grant both use it as given.
agent::GateDecision Controller::checkBashReadOnlyCommandTrust(
    const Context& ctx, const std::string& prefix, const agent::PlanModeReadOnlyTrustRequest& req) {
  // A prefix granted earlier is let through without asking again.
  if (approval_->planModeReadOnlyCommandTrusted(prefix)) return {true, "", {}};
  std::string command(strings::TrimSpace(req.command));
  // The command is there for the person to read; the raw arguments stand in when it is blank.
  // Trust is given to the prefix, not to this whole line.
  if (command.empty()) command = std::string(strings::TrimSpace(req.args));
  std::string subject =
      Sprintf("Trust %q as a read-only command prefix while planning\nCommand: %s", prefix, command);
  // Taken once so that the grant in the callback and the save below agree. With no handler, an
  // answer that only asks to persist allows this one call and grants nothing.
  const bool saves = static_cast<bool>(on_remember_plan_mode_read_only_command_);
  // The fixed tool name and the subject's opening, Trust "make lint" for example, are what the
  // plan trust tests recognise this prompt by, so a change to either has to be made there too.
  auto answer =
      requestApprovalDecisionWithOptions(ctx, "plan_mode_read_only_command", subject, kBashTrustReason,
                                         req.args, true, [&](const ApprovalAnswer& a) {
                                           // A prefix to be saved is trusted for the session whatever the
                                           // save's outcome.
                                           if (a.allow && (a.session || (a.persist && saves)))
                                             approval_->grantPlanModeReadOnlyCommand(prefix);
                                         });
  if (!answer) return Aborted(answer.error());
  if (!answer->allow) return {false, std::string(kBashTrustDeclined), {}};
  // Reached only after an allow, when the callback's condition already covers the session grant;
  // the save's result is reported and does not alter the decision.
  if (answer->persist && saves) {
    emitPlanModeReadOnlyCommandTrustResult(on_remember_plan_mode_read_only_command_(prefix));
  }
  return {true, "", {}};
}

}  // namespace kestrune::control
