// The controller's MCP operations go to its MCP server management; the host is the
// MCP manager's.
#include "control/controller.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/service_records.h"

namespace kestrune::control {

MCPConnectResult Controller::AddMCPServer(const config::PluginEntry& entry) { return mcp_servers_->Add(entry); }

MCPConnectResult Controller::ConnectMCPServer(const config::PluginEntry& entry) {
  return mcp_servers_->Connect(entry);
}

MCPConnectResult Controller::ConnectConfiguredMCPServer(std::string_view name) {
  return mcp_servers_->ConnectConfigured(name);
}

MCPImportResult Controller::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  return mcp_servers_->Import(entries);
}

std::vector<std::string> Controller::ConfiguredMCPNames() const { return mcp_servers_->ConfiguredNames(); }

std::vector<std::string> Controller::DisconnectedMCPNames() const { return mcp_servers_->DisconnectedNames(); }

MCPRemoveResult Controller::RemoveMCPServer(std::string_view name) { return mcp_servers_->Remove(name); }

bool Controller::DisconnectMCPServer(std::string_view name) { return mcp_servers_->Disconnect(name); }

bool Controller::UnregisterMCPServerTools(std::string_view name) { return mcp_servers_->UnregisterTools(name); }

std::shared_ptr<plugin::Host> Controller::Host() const { return mcp_servers_->Manager()->hostRef(); }

MCPManager& Controller::mcp() const { return *mcp_servers_->Manager(); }

}  // namespace kestrune::control
