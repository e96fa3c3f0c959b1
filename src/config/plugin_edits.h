// Editing the plugin (MCP server) list of a loaded record: adding or replacing a
// server, removing one, stripping its authentication material and trusting one of
// its tools as read-only. Servers are identified by their exact name. Nothing here
// touches a file; config/plugin_source.h saves an edit in the file that defines the
// server, and config/mcp_edit.h edits ".mcp.json".
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// The entry (command line normalised, then validated) in place of the one of the
// same name, else appended.
Error UpsertPlugin(Config& cfg, PluginEntry entry);
// Removes the first entry of exactly that name; whether there was one.
bool RemovePlugin(Config& cfg, std::string_view name);

struct PluginEdit {
  PluginEntry entry;     // the server after the edit
  bool changed = false;  // something was removed, or the tool was added
};

// Drops the server's authentication headers, environment entries and address query
// parameters (mcpdiag::ClearAuthConfig). "clear plugin authentication: no plugin %q".
Result<PluginEdit> ClearPluginAuthentication(Config& cfg, std::string_view name);

// Adds the tool (trimmed) to the server's trusted_read_only_tools, which is cleaned
// of blanks and repeats either way; changed is false when it was there already.
Result<PluginEdit> TrustPluginReadOnlyTool(Config& cfg, std::string_view plugin, std::string_view tool);

namespace detail {

// name required; timeouts not negative, tool names not blank; a stdio server needs
// a command and a remote one (http, sse, streamable-http) a url; other types unknown.
Error validatePlugin(const PluginEntry& entry);

}  // namespace detail
}  // namespace kestrune::config
