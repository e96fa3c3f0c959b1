// The session's MCP server management, as the desktop's settings pages and the chat
// side's "/mcp" ask for it: connecting servers from configuration entries, saving
// what was connected, importing entries, and listing, hiding and removing servers.
// It is handed the session's MCP manager (the host and the tool registry, under the
// manager's own lock) and the workspace root; it holds no state of its own, and every
// settings file it saves is edited inside that file's lock.
//
//   MCPServers servers(mcp, workspace_root);
//   MCPConnectResult added = servers.Add(entry);   // connected, then saved
//   MCPRemoveResult removed = servers.Remove("alpha");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider_entry.h"
#include "control/service_records.h"

namespace kestrune::control {

class MCPManager;

class MCPServers {
 public:
  MCPServers(std::shared_ptr<MCPManager> mcp, std::string workspace_root);
  // The manager the servers are connected through: the host and the tool registry.
  const std::shared_ptr<MCPManager>& Manager() const { return mcp_; }

  // Connects the entry's server and saves the entry in the workspace's settings
  // file; a connection stays when saving fails.
  MCPConnectResult Add(const config::PluginEntry& entry);
  MCPConnectResult Connect(const config::PluginEntry& entry);
  // The entry of that exact name in the workspace's configuration.
  MCPConnectResult ConnectConfigured(std::string_view name);
  // Saves every entry at once, then connects those not connected yet.
  MCPImportResult Import(const std::vector<config::PluginEntry>& entries);
  std::vector<std::string> ConfiguredNames() const;
  std::vector<std::string> DisconnectedNames() const;
  MCPRemoveResult Remove(std::string_view name);
  bool Disconnect(std::string_view name);
  // Hides the server's tools while it stays connected.
  bool UnregisterTools(std::string_view name);

 private:
  const std::shared_ptr<MCPManager> mcp_;
  const std::string workspace_root_;
};

}  // namespace kestrune::control
