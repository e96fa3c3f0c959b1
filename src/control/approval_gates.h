// The agent gates of a session. A session starts headless: nobody is there to answer,
// so every call the policy would put to a person is refused, and the tools that only a
// person's fresh answer may run are refused outright. Once a front end or chat bridge
// is attached, the controller points the session's forwarding gate at its
// interactive gate; the agent and the delegation tools hold that one forwarding gate,
// so a sub-agent always asks whoever the session asks now.
//
//   auto gate = control::NewForwardingGate(control::NewHeadlessGate(policy));
//   agent_opts.gate = gate;  task_cfg.gate = gate;  ctl_opts.Gate = gate;
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "agent/collaborators.h"
#include "permission/policy.h"

namespace kestrune::permission {
class Gate;
}

namespace kestrune::control {

inline constexpr std::string_view kFreshHumanApprovalRequired =
    "this tool requires fresh human approval and cannot run in a non-interactive session. Use an "
    "interactive session or a user-initiated memory command.";

// The session's forwarding gate, pointed at its interactive gate once someone is
// there to answer.
using ForwardingGate = agent::ForwardingGate;

std::shared_ptr<ForwardingGate> NewForwardingGate(std::shared_ptr<agent::Gate> target);

// A permission gate as the agent checks calls with it.
class PermissionAgentGate : public agent::Gate {
 public:
  explicit PermissionAgentGate(std::shared_ptr<permission::Gate> gate) : gate_(std::move(gate)) {}
  agent::GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                            bool read_only_hint) override;

 private:
  std::shared_ptr<permission::Gate> gate_;
};

// The gate of a session nobody answers for: the policy over no approver.
class HeadlessGate final : public PermissionAgentGate {
 public:
  using PermissionAgentGate::PermissionAgentGate;
  agent::GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                            bool read_only_hint) override;
};

std::shared_ptr<agent::Gate> NewHeadlessGate(permission::Policy policy);

}  // namespace kestrune::control
