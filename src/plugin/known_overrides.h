// Adjustments for two outside MCP servers that index a code base: the code-graph
// server and the code-base memory server start at low priority in the workspace
// root, and the code-graph server's query tools are trusted as read-only and its
// daemon told to exit soon when idle.
#pragma once

#include <string>
#include <string_view>

#include "plugin/spec.h"

namespace kestrune::plugin {

inline constexpr std::string_view kCodeGraphName = "codegraph";
inline constexpr std::string_view kCodeGraphIdleEnv = "CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS";
inline constexpr std::string_view kCodeGraphIdleDefault = "5000";

// spec as it should start for workspace_root; spec's own maps stay as they are.
Spec ApplyKnownOverrides(std::string_view workspace_root, const Spec& spec);

bool isCodeGraphSpecName(std::string_view name);
bool isCodebaseMemorySpec(const Spec& spec);
bool isCodebaseMemoryCommand(std::string_view command);
bool isCodebaseMemoryID(std::string_view text);
bool isStdioSpecType(std::string_view type);

}  // namespace kestrune::plugin
