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

}  // namespace kestrune::boot
