// The session's MCP servers: the host they are connected through (made on first
// need when the session was built without one), the tool registry their tools are
// listed in, and the context servers are connected under. The lock guards only the
// host's creation and reads; connecting, listing and removing run outside it, so a
// slow server never holds up another MCP query.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/refs_types.h"
#include "plugin/host.h"
#include "plugin/server_launch.h"
#include "tool/registry.h"

namespace kestrune::control {

class MCPManager {
 public:
  MCPManager(plugin::HostPtr host, std::shared_ptr<tool::Registry> registry, Context plugin_ctx)
      : host_(std::move(host)), registry_(std::move(registry)), plugin_ctx_(std::move(plugin_ctx)) {}

  // Null until a server was connected, when the session was built without a host.
  plugin::HostPtr hostRef() const;
  const std::shared_ptr<tool::Registry>& registry() const { return registry_; }

  // Connects the server (or takes the tools of the one of that name already
  // connected) and lists its tools afresh, also when they had been hidden; the
  // number of tools.
  Result<int> connectLaunch(const plugin::ServerLaunch& launch);
  // Whether the host had the server connected; its tools leave the registry.
  bool disconnect(const std::string& name);
  // How many tools under the server's prefix left the registry.
  size_t removeToolPrefix(std::string_view server);
  // Hides the server's tools, now and later, while it stays connected; false
  // without a registry.
  bool suspendToolPrefix(std::string_view server);

  std::vector<std::string> serverNames() const;
  std::vector<plugin::Prompt> prompts() const;
  std::vector<plugin::Failure> failures() const;
  Result<std::string> readResource(const Context& ctx, const std::string& server, const std::string& uri);

 private:
  mutable std::mutex mu_;
  plugin::HostPtr host_;  // guarded by mu_
  const std::shared_ptr<tool::Registry> registry_;
  const Context plugin_ctx_;
};

// The manager as @-references read MCP resources, for a session whose host gave no
// reader of its own.
std::shared_ptr<MCPResourceReader> NewMCPResourceReader(std::shared_ptr<MCPManager> manager);

}  // namespace kestrune::control
