/*
 * Keeps a tool registry in step with the MCP servers connected through one plugin host. Connecting
 * asks the host for a server's tools and registers them under that server's prefix; disconnecting
 * takes the prefix out again, and the queries answer from the host alone. Without a host, listings
 * are empty and a resource read fails; without a registry, servers still connect but no tools are
 * registered. The adapter at the end passes resource reads to the same manager, which it keeps
 * alive.
 */
#include "control/mcp_manager.h"

#include <chrono>

#include "plugin/names.h"

namespace kestrune::control {

namespace {

// How long the tools of a server that is already connected may take to list.
constexpr auto kConnectedToolsTimeout = std::chrono::seconds(5);

}  // namespace

plugin::HostPtr MCPManager::hostRef() const {
  std::lock_guard lock(mu_);
  return host_;
}

Result<int> MCPManager::connectLaunch(const plugin::ServerLaunch& launch) {
  plugin::HostPtr host;
  {
    std::lock_guard lock(mu_);
    // Creating the host and copying the pointer share one locked section, so two first connections
    // at once end up with the same host.
    if (!host_) host_ = plugin::Host::NewHost();
    host = host_;
  }
  auto tools = host->Add(plugin_ctx_, launch);
  // An existing connection is not a failure: its tools are listed instead, within their own time
  // limit. Any other error is returned below with the registry untouched.
  if (!tools && plugin::IsServerAlreadyConnected(tools.error())) {
    auto bounded = WithTimeout(plugin_ctx_, kConnectedToolsTimeout);
    tools = host->ToolsFor(bounded.ctx, launch.name);
    bounded.cancel();
  }
  if (!tools) return Fail(tools.error());
  if (registry_) {
    const std::string prefix = plugin::ToolPrefix(launch.name);
    // The suspension is lifted and the old tools are dropped before the new ones go in, so a tool
    // the server no longer offers does not stay listed.
    registry_->ResumePrefix(prefix);
    registry_->RemovePrefix(prefix);
    for (const auto& t : *tools) registry_->Add(t);
  }
  return static_cast<int>(tools->size());
}

bool MCPManager::disconnect(const std::string& name) {
  auto host = hostRef();
  if (!host) return false;
  plugin::Removed removed = host->Remove(name);
  if (!removed.ok) return false;
  if (registry_) registry_->RemovePrefix(removed.prefix);
  return true;
}

size_t MCPManager::removeToolPrefix(std::string_view server) {
  return registry_ ? registry_->RemovePrefix(plugin::ToolPrefix(server)) : 0;
}

bool MCPManager::suspendToolPrefix(std::string_view server) {
  if (!registry_) return false;
  registry_->SuspendPrefix(plugin::ToolPrefix(server));
  return true;
}

std::vector<std::string> MCPManager::serverNames() const {
  auto host = hostRef();
  return host ? host->ServerNames() : std::vector<std::string>{};
}

std::vector<plugin::Prompt> MCPManager::prompts() const {
  auto host = hostRef();
  return host ? host->Prompts() : std::vector<plugin::Prompt>{};
}

std::vector<plugin::Failure> MCPManager::failures() const {
  auto host = hostRef();
  return host ? host->Failures() : std::vector<plugin::Failure>{};
}

Result<std::string> MCPManager::readResource(const Context& ctx, const std::string& server,
                                             const std::string& uri) {
  auto host = hostRef();
  if (!host) return Fail(Error::New("no MCP servers connected"));
  return host->ReadResource(ctx, server, uri);
}

namespace {

class ManagerResources : public MCPResourceReader {
 public:
  explicit ManagerResources(std::shared_ptr<MCPManager> manager) : manager_(std::move(manager)) {}
  std::vector<std::string> ConnectedServers() const override { return manager_->serverNames(); }
  Result<std::string> ReadResource(const Context& ctx, std::string_view server,
                                   std::string_view uri) override {
    return manager_->readResource(ctx, std::string(server), std::string(uri));
  }

 private:
  std::shared_ptr<MCPManager> manager_;
};

}  // namespace

std::shared_ptr<MCPResourceReader> NewMCPResourceReader(std::shared_ptr<MCPManager> manager) {
  return std::make_shared<ManagerResources>(std::move(manager));
}

}  // namespace kestrune::control
