// The configuration's MCP server entries and language-server table in the forms the
// MCP host and the language-server manager take, and the one-line notice of servers
// that failed to start. None of these keeps state or changes its inputs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "lsp/servers.h"
#include "plugin/host.h"
#include "plugin/server_launch.h"

namespace kestrune::boot {

struct PluginLaunchOptions {
  std::chrono::nanoseconds DefaultCallTimeout{0};
  std::vector<std::string> PlanModeAllowedTools;
};

// The entries resolving to the "eager" tier, and all others, both in input order.
std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> partitionByTier(
    const std::vector<config::PluginEntry>& entries);

// The entry expanded, with its time-outs and trusted read-only tools, through the
// known-server overrides of the workspace.
plugin::ServerLaunch pluginLaunchFromEntryWithOptions(std::string_view root,
                                            std::chrono::nanoseconds default_call_timeout,
                                            const config::PluginEntry& entry);
std::vector<plugin::ServerLaunch> PluginLaunchesForRootWithOptions(const std::vector<config::PluginEntry>& entries,
                                                        std::string_view root, const PluginLaunchOptions& opts);

std::vector<plugin::ServerLaunch> applyKnownPluginOverrides(const std::vector<plugin::ServerLaunch>& launches,
                                                    std::string_view root);

// Copies whose plan-mode read-only model tool names include the allowed entries
// that name one of their tools; a set the input shares is never changed.
std::vector<plugin::ServerLaunch> applyPlanModeAllowedMCPToolTrust(const std::vector<plugin::ServerLaunch>& launches,
                                                           const std::vector<std::string>& allowed);

// True for a blank or "auto" preference, in any letter case.
bool autoShellPrefer(std::string_view prefer);

// "N MCP server(s) failed to start: a, b, c (+k more) — run /mcp for details"; none
// without failures.
std::optional<std::string> MCPStartupNotice(const std::vector<plugin::Failure>& failures);
// The same notice as the error said from its entry, which keeps its other forms; none
// without failures.
Error MCPStartupFailures(const std::vector<plugin::Failure>& failures);

// The default language servers overlaid by the configured ones.
std::map<std::string, lsp::ServerDefinition> LSPServers(const config::LSPConfig& cfg);

}  // namespace kestrune::boot
