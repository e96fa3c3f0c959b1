// How a sub-agent's events reach its parent's event stream: only its tool dispatch,
// result and preview events, re-labelled under the parent's tool call (ParentID the
// parent call id, ID the path of call ids joined by "/"), and its usage events,
// labelled "subagent" when unlabelled. Everything else stays inside the sub-agent.
// Levels compose: a sub-sub-agent's events reach the top with the full id path.
//
//   event::SinkPtr sink = subSink(ctx);        // inside the delegation tool's call
//   RunSubAgentWithSession(ctx, prov, reg, session, prompt, {.., sink});
//
// The returned sinks forward on the emitting task; the parent sink must take events
// from several tasks at once.
#pragma once

#include <string_view>

#include "base/context.h"
#include "event/sink.h"

namespace kestrune::agent {

inline constexpr std::string_view kSubagentUsageSource = "subagent";

event::SinkPtr subSinkFor(std::string_view parent_call_id, event::SinkPtr parent);

// The forwarding sink of the tool call ctx runs in, when that call has a sink;
// otherwise sink itself.
event::SinkPtr NestedSink(const Context& ctx, event::SinkPtr sink);

// The same, but outside a tool call (or without its sink) a sink that drops all.
event::SinkPtr subSink(const Context& ctx);

}  // namespace kestrune::agent
