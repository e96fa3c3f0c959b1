/*
 * Turns permission checks into the agent's gate decisions. A call reaches the policy through
 * PermissionAgentGate, and HeadlessGate puts one refusal in front of that path.
 */
#include "control/approval_gates.h"

#include "agent/gate.h"
#include "control/approval_manager.h"
#include "permission/gate.h"

namespace kestrune::control {

std::shared_ptr<ForwardingGate> NewForwardingGate(std::shared_ptr<agent::Gate> target) {
  return std::make_shared<ForwardingGate>(std::move(target));
}

agent::GateDecision PermissionAgentGate::Check(const Context& ctx, std::string_view tool,
                                               std::string_view args, bool read_only_hint) {
  permission::CheckResult r = gate_->Check(ctx, tool, args, read_only_hint);
  return {r.allowed, std::move(r.reason), std::move(r.err), r.asked, std::move(r.run_args)};
}

agent::GateDecision HeadlessGate::Check(const Context& ctx, std::string_view tool, std::string_view args,
                                        bool read_only_hint) {
  // Comes before the policy check, so not even a rule that allows the tool can let it run. The
  // refusal travels as a reason, with the error left empty.
  if (IsAlwaysAskTool(tool)) return {false, std::string(kFreshHumanApprovalRequired), {}};
  return PermissionAgentGate::Check(ctx, tool, args, read_only_hint);
}

std::shared_ptr<agent::Gate> NewHeadlessGate(permission::Policy policy) {
  return std::make_shared<HeadlessGate>(std::make_shared<permission::Gate>(std::move(policy), nullptr));
}

}  // namespace kestrune::control
