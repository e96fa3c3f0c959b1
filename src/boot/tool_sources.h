// What the session's on-demand tool sources share once Build has returned: the
// registry, the MCP host and the build's context they connect under, the servers an
// economy session may connect, the language servers, the values the workspace-bound
// web_fetch is made from, and the switches that let each group in once.
//
// The registry is held weakly: the tools that hold these sources (the economy
// connector, install_source) sit in that registry themselves.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "boot/enablers.h"
#include "config/config.h"
#include "installsource/install_source.h"
#include "lsp/manager.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "plugin/host.h"
#include "plugin/server_launch.h"
#include "proc/command.h"
#include "sandbox/settings.h"
#include "tool/builtin/path_resolver.h"
#include "tool/registry.h"

namespace kestrune::boot {

struct ToolSources {
  std::weak_ptr<tool::Registry> registry;
  plugin::HostPtr host;
  Context ctx;                                // the build's, which outlives the call
  std::shared_ptr<proc::Writer> server_errs;  // the caller's Stderr, null without one
  std::string root;

  // For web_fetch bound to the workspace.
  std::vector<std::string> configured_enabled;  // [tools].enabled as configured
  std::vector<std::string> write_roots;
  std::vector<std::string> forbid_read_roots;
  std::vector<std::string> secret_paths;
  sandbox::Confinement sandbox;
  std::chrono::nanoseconds bash_timeout{0};
  std::string search_program;
  netclient::ProxySettings proxy;
  std::shared_ptr<const tool::builtin::PathResolver> paths;

  // For MCP servers made now or later.
  std::chrono::nanoseconds mcp_call_timeout{0};
  std::vector<std::string> plan_mode_allowed_tools;
  std::map<std::string, plugin::ServerLaunch> connectable;  // economy only
  std::vector<std::string> connectable_names;       // in order of first appearance
  std::set<std::string> plan_mode_trusted_servers;

  std::shared_ptr<lsp::Manager> lsp;  // none when language servers are off
  bool lsp_tools_added = false;
  bool installer_added = false;

  std::optional<netclient::Client> http;
  std::optional<skill::RuntimeProfile> skill_profile;
};

// Adds the four language-server tools once, when there is a manager; the names it
// added, sorted, or none.
std::vector<std::string> addLanguageServerTools(ToolSources& s);

// The enablers of the sources this package owns: web_fetch, the language-server tools,
// one configured MCP server, install_source.
Enablers::WithContext webFetchEnabler(std::shared_ptr<ToolSources> s);
Enablers::WithContext lspEnabler(std::shared_ptr<ToolSources> s);
Enablers::Named mcpEnabler(std::shared_ptr<ToolSources> s);
Enablers::Plain installerEnabler(std::shared_ptr<ToolSources> s);

// What install_source uses to start a server it installed in the running session, and
// to stop one it removed.
installsource::MCPConnector mcpConnector(std::shared_ptr<ToolSources> s);
installsource::OnDisconnectFunc mcpDisconnector(std::shared_ptr<ToolSources> s);

}  // namespace kestrune::boot
