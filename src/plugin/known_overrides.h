// Adjustments for two outside MCP servers that index a code base: the code-graph
// server and the code-base memory server start at low priority in the workspace
// root, and the code-graph server's daemon is told to exit soon when idle. The
// code-graph server's query tools are trusted as read-only only where the launch runs
// that program (its command, or the script or package a launcher starts, is
// "codegraph") and was not written by an untrusted workspace: a name anyone can
// choose, and a remote address nothing ties to that program, never earn trust.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/server_launch.h"

namespace kestrune::plugin {

inline constexpr std::string_view kCodeGraphName = "codegraph";
inline constexpr std::string_view kCodeGraphIdleEnv = "CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS";
inline constexpr std::string_view kCodeGraphIdleDefault = "5000";

// launch as it should start for workspace_root; launch's own maps stay as they are.
ServerLaunch ApplyKnownOverrides(std::string_view workspace_root, const ServerLaunch& launch);

bool isCodeGraphServerName(std::string_view name);
// Whether command with args runs the code-graph program.
bool isCodeGraphCommand(std::string_view command, const std::vector<std::string>& args);
// Whether the code-graph query tools of launch may be trusted as read-only.
bool codeGraphTrustApplies(const ServerLaunch& launch);
bool isCodebaseMemoryLaunch(const ServerLaunch& launch);
bool isCodebaseMemoryCommand(std::string_view command);
bool isCodebaseMemoryID(std::string_view text);
bool isStdioLaunchType(std::string_view type);

}  // namespace kestrune::plugin
