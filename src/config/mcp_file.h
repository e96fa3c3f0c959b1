// Reading a workspace's ".mcp.json": the MCP servers it lists under "mcpServers" (the
// layout MCP-aware tools share) as plugin entries. Keys match as Go's JSON decoding
// matches struct fields (exactly, else ignoring case); unknown keys are ignored here
// and kept by the editing side (config/mcp_edit.h).
//
//   std::vector<PluginEntry> servers = TRY(detail::loadMCPJSON(".mcp.json"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/provider_entry.h"

namespace kestrune::config {

struct MCPJSONPlugin {
  PluginEntry entry;
  bool found = false;
};
// The server of exactly that name; not found with an empty entry.
Result<MCPJSONPlugin> LoadMCPJSONPlugin(const std::string& path, std::string_view name);

namespace detail {

// The servers in byte order of their names, command lines normalised; a missing
// file has none. Errors read "mcp config <path>: <cause>".
Result<std::vector<PluginEntry>> loadMCPJSON(const std::string& path);

// One server object as a plugin entry named name (no tier, command line normalised);
// null reads as an empty server. Fails with the JSON decoder's kind of text.
Result<PluginEntry> pluginEntryFromMCPServer(const std::string& name, const Json& server);

// The other side of the same shape: each key of server set from the entry's field
// when that holds a value (a non-empty text, list or map, a number above 0, a set
// flag), else removed. Keys the shape does not know stay.
void writeMCPServerFields(const PluginEntry& entry, Json& server);

// The servers of a parsed "mcpServers" object (null or absent: none), sorted by name.
Result<std::vector<PluginEntry>> specsToEntries(const Json* servers);

}  // namespace detail
}  // namespace kestrune::config
