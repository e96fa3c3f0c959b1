/*
 * Adapts the policy gate on both sides: its check result is repacked field by field for the agent,
 * and an approver is wrapped so that both of its entry points lead to ApproveWithReason.
 */
#include "boot/gate.h"

namespace kestrune::boot {

agent::GateDecision PermissionGate::Check(const Context& ctx, std::string_view tool, std::string_view args,
                                          bool read_only_hint) {
  permission::CheckResult r = gate_->Check(ctx, tool, args, read_only_hint);
  return agent::GateDecision{r.allowed, std::move(r.reason), std::move(r.err), r.asked, std::move(r.run_args)};
}

Result<permission::Approval> SpokenApprover::Approve(const Context& ctx, std::string_view tool,
                                                     std::string_view subject, std::string_view args) {
  return ApproveWithReason(ctx, tool, subject, args);
}

Result<permission::Approval> SpokenApprover::ApproveWithReason(const Context& ctx, std::string_view tool,
                                                               std::string_view subject,
                                                               std::string_view args) {
  // Looked up at each call; an approver that gives no reasons is asked through plain Approve and
  // its result is passed on unchanged.
  if (auto* reasoned = dynamic_cast<permission::ReasonedApprover*>(inner_.get())) {
    return reasoned->ApproveWithReason(ctx, tool, subject, args);
  }
  return inner_->Approve(ctx, tool, subject, args);
}

std::shared_ptr<permission::Approver> Spoken(std::shared_ptr<permission::Approver> approver) {
  // Wrapping null would give a non-null approver that dereferences null on its first request.
  if (!approver) return nullptr;
  return std::make_shared<SpokenApprover>(std::move(approver));
}

}  // namespace kestrune::boot
