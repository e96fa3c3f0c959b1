// What the agent does with its permission gate: with a gate, the gate decides; with
// none, only calls known to be read-only may run. A caller that means to allow every
// call says so with AllowAllGate().
#pragma once

#include <memory>
#include <string_view>

#include "agent/collaborators.h"

namespace kestrune::agent {

inline constexpr std::string_view kNoGateReason =
    "no permission gate is configured for this agent, so only read-only tool calls may run";

// A gate that allows every call.
std::shared_ptr<Gate> AllowAllGate();

// gate's decision; without a gate, allowed exactly when read_only_hint is set.
GateDecision CheckGate(Gate* gate, const Context& ctx, std::string_view tool, std::string_view args,
                       bool read_only_hint);

}  // namespace kestrune::agent
