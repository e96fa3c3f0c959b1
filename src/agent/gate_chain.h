// The checks every tool call passes before and after it runs, in a fixed order
// (TurnEngine::executeOneWithPreview): unknown tool, the loop guards, plan mode with its
// optional read-only trust question, the permission gate, the pre-tool hook, the
// writer lock and workspace-mutation lease for writers, the change preview with the
// before-edit hook, the tool itself, the after-edit hook, the evidence receipt and
// the post-tool hook. Whatever happens becomes a ToolOutcome whose text begins
// "blocked: " for a refusal and "error: " for a failure; nothing is raised, not even
// by a tool that throws (tools include MCP adapters and plugins).
//
// This header holds what the chain puts into a tool's context beside the call
// record (context_values.h) and the names it treats specially.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options/agent.h"
#include "base/context.h"
#include "tool/tool.h"

namespace kestrune::agent {

// The file writers whose changes must be previewed and seen by the edit hooks.
bool isDurableEditTool(std::string_view name);

// Writers that run under the writer lock and lease although they preview nothing:
// a shell command and an MCP tool that is not read-only may change workspace files.
bool serializedWithoutPreview(const tool::Tool& t);

// The failure of a tool call that threw, naming the tool; call it inside the catch
// block.
Error thrownToolError(std::string_view tool_name);

// The nesting depth of the agent whose tool runs (0 for the main agent).
Context WithSubagentDepth(const Context& ctx, int64_t depth);
int64_t SubagentDepthFromContext(const Context& ctx);

// The project's verification commands, for the tools of one call.
Context WithChecks(const Context& ctx, std::vector<VerifyCheck> checks);
// The carried checks, or nullptr.
const std::vector<VerifyCheck>* ChecksFromContext(const Context& ctx);

// The MCP server and raw tool name a plan-mode trust question names: the tool's own
// metadata when both are set, else the split of its prefixed name.
struct MCPTrustTarget {
  std::string server;
  std::string raw_tool;
  bool found = false;
};
MCPTrustTarget planModeMCPTrustTarget(std::string_view name, const tool::Tool& t);

}  // namespace kestrune::agent
