// connect_tool_source: how the model of an economy session asks for a tool source
// that the session left out to keep its tool list short (skills, MCP servers, the
// language-server tools, web_fetch, install_source, sub-agent tasks). The new tools
// take effect on the model's next request. One source is enabled at a time, so two
// calls of one batch never add a group twice.
//
//   auto connector = newToolSourceConnector(enablers, {.mcp_names = names, ...});
//   registry->Add(connector);
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "boot/enablers.h"
#include "tool/tool.h"

namespace kestrune::boot {

inline constexpr std::string_view kConnectToolSourceName = "connect_tool_source";

struct ConnectorOptions {
  std::vector<std::string> mcp_names{};  // the configured servers offered, in order
  std::vector<std::string> plan_mode_allowed_tools{};
  // Servers with at least one tool trusted as read-only: connectable while planning.
  std::set<std::string> plan_mode_trusted_servers{};
};

tool::ToolPtr newToolSourceConnector(Enablers sources, ConnectorOptions options);

// The canonical name of a source word (trimmed, any case), or "" when it names none.
std::string normalizeToolSource(std::string_view word);

}  // namespace kestrune::boot
