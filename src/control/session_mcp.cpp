// The session's MCP operations go to its MCP server management; the host is the
// MCP manager's.
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/service_records.h"

namespace kestrune::control {

MCPConnectResult ManagementCommands::AddMCPServer(const config::PluginEntry& entry) {
  return Servers().Add(entry);
}

MCPConnectResult ManagementCommands::ConnectMCPServer(const config::PluginEntry& entry) {
  return Servers().Connect(entry);
}

// Passes on only a name, where ConnectMCPServer brings a whole entry, so the server management has
// to find the settings itself.
MCPConnectResult ManagementCommands::ConnectConfiguredMCPServer(std::string_view name) {
  return Servers().ConnectConfigured(name);
}

MCPImportResult ManagementCommands::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  return Servers().Import(entries);
}

std::vector<std::string> ManagementCommands::ConfiguredMCPNames() const {
  return Servers().ConfiguredNames();
}

std::vector<std::string> ManagementCommands::DisconnectedMCPNames() const {
  return Servers().DisconnectedNames();
}

MCPRemoveResult ManagementCommands::RemoveMCPServer(std::string_view name) {
  return Servers().Remove(name);
}

bool ManagementCommands::DisconnectMCPServer(std::string_view name) {
  return Servers().Disconnect(name);
}

// Separate from DisconnectMCPServer: neither calls the other here, so a caller that needs both
// effects cannot count on this class to combine them.
bool ManagementCommands::UnregisterMCPServerTools(std::string_view name) {
  return Servers().UnregisterTools(name);
}

// Asks the manager anew on each call and keeps no copy. Manager() must not be null, since it is
// dereferenced unchecked; the returned shared pointer keeps a host alive while the caller holds
// it.
std::shared_ptr<plugin::Host> ManagementCommands::Host() const {
  return Servers().Manager()->hostRef();
}

}  // namespace kestrune::control
