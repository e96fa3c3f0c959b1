// The controller's MCP operations go to its MCP server management; the host is the
// MCP manager's.
#include "control/controller.h"
#include "control/management_commands.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/service_records.h"

namespace kestrune::control {

MCPConnectResult Controller::AddMCPServer(const config::PluginEntry& entry) {
  return management_->Servers().Add(entry);
}

MCPConnectResult Controller::ConnectMCPServer(const config::PluginEntry& entry) {
  return management_->Servers().Connect(entry);
}

MCPConnectResult Controller::ConnectConfiguredMCPServer(std::string_view name) {
  return management_->Servers().ConnectConfigured(name);
}

MCPImportResult Controller::ImportMCPEntries(const std::vector<config::PluginEntry>& entries) {
  return management_->Servers().Import(entries);
}

std::vector<std::string> Controller::ConfiguredMCPNames() const {
  return management_->Servers().ConfiguredNames();
}

std::vector<std::string> Controller::DisconnectedMCPNames() const {
  return management_->Servers().DisconnectedNames();
}

MCPRemoveResult Controller::RemoveMCPServer(std::string_view name) {
  return management_->Servers().Remove(name);
}

bool Controller::DisconnectMCPServer(std::string_view name) {
  return management_->Servers().Disconnect(name);
}

bool Controller::UnregisterMCPServerTools(std::string_view name) {
  return management_->Servers().UnregisterTools(name);
}

std::shared_ptr<plugin::Host> Controller::Host() const {
  return management_->Servers().Manager()->hostRef();
}

MCPManager& Controller::mcp() const {
  return *management_->Servers().Manager();
}

}  // namespace kestrune::control
