// The MCP settings page's methods: the active tab's server list and its edits.
#include <utility>

#include "desktop/core/page_bind.h"
#include "desktop/settings/mcp_server_edit.h"
#include "desktop/settings/mcp_servers_page.h"
#include "desktop/settings/mcp_servers_view.h"
#include "event/event.h"

namespace kestrune::desktop {

// Options arrives by value and is moved into the member, so the caller's copy is spent only if the
// caller moved it in.
McpServersPage::McpServersPage(TabRegistry& registry, Options options)
    : registry_(registry), options_(std::move(options)) {}

// The lambdas capture the bare this, so the page has to outlive the table they are bound into.
// Calls look a method up by the string given here, so a renamed one still compiles and fails only
// when called.
void McpServersPage::AddMethods(shell::Methods& m) {
  // Bound to the ForPage variant because it turns a configuration load error into a failed call;
  // MCPServers() would return the rows it has and drop the error.
  page::Bind<"MCPServers">(m, [this]() -> Result<Json> { return MCPServersForPage(); });
  page::Bind<"AddMCPServer">(m, [this](McpServerInput in) { return AddMCPServer(in); });
  page::Bind<"UpdateMCPServer">(
      m, [this](std::string current, McpServerInput in) { return UpdateMCPServer(current, in); });
  page::Bind<"RemoveMCPServer">(m, [this](std::string name) { return RemoveMCPServer(name); });
  page::Bind<"ReconnectMCPServer">(m, [this](std::string name) { return ReconnectMCPServer(name); });
  page::Bind<"ClearMCPServerAuthentication">(
      m, [this](std::string name) { return ClearMCPServerAuthentication(name); });
  // Server comes first, then tool: both are strings, so swapping them would compile.
  page::Bind<"TrustMCPServerTool">(
      m, [this](std::string server, std::string tool) { return TrustMCPServerTool(server, tool); });
  page::Bind<"UntrustMCPServerTool">(
      m, [this](std::string server, std::string tool) { return UntrustMCPServerTool(server, tool); });
  page::Bind<"SetMCPServerTier">(
      m, [this](std::string server, std::string tier) { return SetMCPServerTier(server, tier); });
  page::Bind<"TrustMCPServerTools">(m, [this](std::string server, std::vector<std::string> tools) {
    return TrustMCPServerTools(server, tools);
  });
  page::Bind<"SetMCPServerEnabled">(
      m, [this](std::string name, bool on) { return SetMCPServerEnabled(name, on); });
}

}  // namespace kestrune::desktop
