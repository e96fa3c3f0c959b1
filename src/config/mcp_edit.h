// Editing a workspace's ".mcp.json": adding or replacing one server, removing one,
// trusting one of a server's tools as read-only, and stripping a server's
// authentication material. Every change rewrites the whole file (0600, replaced
// atomically) and keeps, unchanged in value, every key it does not know, at the top
// level and inside each server; the top level, the server list and the server that
// was changed are written with their keys in byte order, two-space indented.
//
// A change reads the file inside the file's write lock (config/lock.h), so two
// editors never lose each other's change; a file that does not parse, or whose
// "mcpServers" or changed server is not an object, stops every change and is left
// as it is. A server written here never carries a literal secret that the file did
// not already hold for it (config/edits_auth.h).
//
//   bool added = TRY(UpsertMCPJSONPlugin(".mcp.json", entry));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/plugin_edits.h"

namespace kestrune::config {

// Writes entry (command line normalised, then validated) as the server of its name;
// whether the server is new. Creates the file (and its directory, 0755) when missing.
Result<bool> UpsertMCPJSONPlugin(const std::string& path, PluginEntry entry);

// Whether a server of exactly that name was removed; a missing file or name is no
// error and writes nothing.
Result<bool> RemoveMCPJSONPlugin(const std::string& path, std::string_view name);

namespace detail {

// TrustPluginReadOnlyTool applied to the file's server; nothing is written when the
// tool was trusted already. "trust plugin read-only tool: no plugin %q".
Result<PluginEdit> trustMCPJSONReadOnlyTool(const std::string& path, std::string_view server,
                                            std::string_view tool);

// mcpdiag::ClearAuthConfig applied to the server's headers, env and url; only those keys are
// rewritten, and nothing when nothing was removed. "clear plugin authentication: no
// plugin %q" also for a missing file.
Result<PluginEdit> clearMCPJSONAuthentication(const std::string& path, std::string_view server);

// The file's top level and its servers, both objects of values as written, and the
// key the servers are under: the one the loader reads ("mcpServers" exactly, else in
// any case), so an edit changes the servers that load. A missing file (or a top
// level of null) gives two empty objects.
struct MCPJSONRaw {
  Json top = Json::object();
  Json servers = Json::object();
  std::string servers_key = "mcpServers";
};
Result<MCPJSONRaw> readMCPJSONRaw(const std::string& path);

// The entry's fields set on the server object for its transport: a local server has
// no type, url or headers, a remote one no command or args; zero timeouts, empty
// lists and maps and an unset auto_start remove their keys.
void applyPluginEntryToMCPJSONServer(Json& server, const PluginEntry& entry);

// The servers stored under their key (also when empty) and the file written.
Error writeMCPJSONServers(const std::string& path, MCPJSONRaw raw);
Error writeMCPJSON(const std::string& path, const Json& top);

}  // namespace detail
}  // namespace kestrune::config
