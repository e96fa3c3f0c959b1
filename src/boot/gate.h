// The agent's permission gate over the policy's approval gate: one place where a
// policy decision, an approver's refusal words and an approver's failure become what
// the model and the turn loop are told.
#pragma once

#include <memory>

#include "agent/collaborators.h"
#include "permission/gate.h"

namespace kestrune::boot {

class PermissionGate final : public agent::Gate {
 public:
  explicit PermissionGate(std::shared_ptr<permission::Gate> gate) : gate_(std::move(gate)) {}
  agent::GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                            bool read_only_hint) override;
  permission::Gate& inner() const { return *gate_; }

 private:
  std::shared_ptr<permission::Gate> gate_;
};

// An approver whose refusal words the gate keeps: the gate passes on only the words of
// an approver that explains itself, and every approver Build is given is taken to.
class SpokenApprover final : public permission::Approver, public permission::ReasonedApprover {
 public:
  explicit SpokenApprover(std::shared_ptr<permission::Approver> inner) : inner_(std::move(inner)) {}
  Result<permission::Approval> Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                       std::string_view args) override;
  Result<permission::Approval> ApproveWithReason(const Context& ctx, std::string_view tool,
                                                 std::string_view subject, std::string_view args) override;

 private:
  std::shared_ptr<permission::Approver> inner_;
};

// approver as the gate should hold it; null stays null.
std::shared_ptr<permission::Approver> Spoken(std::shared_ptr<permission::Approver> approver);

}  // namespace kestrune::boot
