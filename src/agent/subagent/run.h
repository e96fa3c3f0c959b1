// Runs one sub-agent on a session its caller prepared (a stored transcript or a fresh
// in-memory one): a second Agent over that session with its own registry, whose only
// product is its final answer. Without a step cap and with renewable checkpoints the
// run goes in bounded tranches, each ending in either the answer or a progress
// checkpoint that earns the next tranche (run_checkpoint.h).
//
//   SubagentRunOptions opts;
//   opts.max_steps = cap;                       // 0 and renewable: tranches
//   opts.subagent_depth = depth;                // 1 for a child of the top-level agent
//   opts.usage_source = "subagent";
//   opts.sink = subSink(ctx);
//   auto answer = RunSubAgentWithSession(ctx, prov, registry, session, prompt, opts);
//
// The call blocks on its caller's task until the sub-agent has finished, and ends
// early with an error once ctx is cancelled. The session keeps every message the
// sub-agent added; the caller persists or drops it. Two runs must never share one
// session.
#pragma once

#include <string>
#include <string_view>

#include "agent/options/agent.h"
#include "agent/transcript/session.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace kestrune::agent {

// Every option of the sub-agent's Agent, and the sink that receives its events.
struct SubagentRunOptions : AgentOptions {
  event::SinkPtr sink;
};

Result<std::string> RunSubAgentWithSession(const Context& ctx, const provider::ProviderPtr& prov,
                                           const std::shared_ptr<tool::Registry>& registry,
                                           const SessionPtr& session, std::string_view prompt,
                                           const SubagentRunOptions& opts);

// One agent run. The answer is the last non-blank assistant message the run itself
// added: an earlier run of a continued transcript never answers for this one.
Result<std::string> runSubAgentOnce(const Context& ctx, const provider::ProviderPtr& prov,
                                    const std::shared_ptr<tool::Registry>& registry, const SessionPtr& session,
                                    std::string_view prompt, const SubagentRunOptions& opts);

// The tranche loop: 20 rounds first, then 10 per valid new checkpoint; a repeated
// checkpoint answers with its findings; one malformed checkpoint is forgiven, the
// second leads to a last synthesis round.
Result<std::string> runRenewableSubAgentWithSession(const Context& ctx, const provider::ProviderPtr& prov,
                                                    const std::shared_ptr<tool::Registry>& registry,
                                                    const SessionPtr& session, std::string_view prompt,
                                                    const SubagentRunOptions& opts);

// Exactly one message, a "system" one; false for a null session.
bool isFreshSubagentSession(const SessionPtr& session);

// The block that names the workspace to a sub-agent; "" for a blank root.
std::string subagentWorkspaceContext(std::string_view workspace_root);

}  // namespace kestrune::agent
