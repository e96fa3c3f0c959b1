// What the agent does with its permission gate: with a gate, the gate decides; with
// none, only calls known to be read-only may run. A caller that means to allow every
// call says so with AllowAllGate().
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "agent/collaborators.h"

namespace kestrune::agent {

inline constexpr std::string_view kNoGateReason =
    "no permission gate is configured for this agent, so only read-only tool calls may run";

// Checks every call with its current target; a missing target lets only read-only
// calls run, as an agent without a gate does. The agent and the delegation tools of a
// session hold one, so a sub-agent always asks whoever the session asks now.
class ForwardingGate final : public Gate {
 public:
  explicit ForwardingGate(std::shared_ptr<Gate> target) : target_(std::move(target)) {}
  GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                     bool read_only_hint) override;
  ForwardingGate* Forwarding() override { return this; }
  void SetTarget(std::shared_ptr<Gate> target);
  std::shared_ptr<Gate> Target() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Gate> target_;
};

// gate itself when it is a forwarding gate, sharing its ownership; otherwise none.
std::shared_ptr<ForwardingGate> AsForwardingGate(const std::shared_ptr<Gate>& gate);

// A gate that allows every call.
std::shared_ptr<Gate> AllowAllGate();

// gate's decision; without a gate, allowed exactly when read_only_hint is set.
GateDecision CheckGate(Gate* gate, const Context& ctx, std::string_view tool, std::string_view args,
                       bool read_only_hint);

}  // namespace kestrune::agent
