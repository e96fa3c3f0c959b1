// The MCP servers page: the rows of the active tab's servers (mcp_servers_page_view.cpp)
// and the edits that write a server to the file that owns it and bring the tab's
// running state in line (mcp_servers_page_edit.cpp). The tabs are read through the
// registry; the user file is written only through the App's settings write path,
// whose steps the page is given.
//
//   McpServersPage page(registry, {.window = [&] { return app.window(); }, ...});
//   TRY(page.SetMCPServerEnabled("github", false));  // hidden in the active tab only
//   Json rows = page.MCPServers();
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/bridge.h"

namespace kestrune::config {
struct Config;
}  // namespace kestrune::config
namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

struct DesktopUserConfig;
struct McpServerInput;
struct ServerView;
class TabRegistry;

class McpServersPage {
 public:
  // What the App provides; every one is set.
  struct Options {
    // The window whose dialog confirms a new program; nullptr before it exists.
    std::function<shell::Window*()> window;
    std::function<std::string()> active_workspace_root;
    // The merged user configuration of the active workspace; takes no settings lock.
    std::function<Result<DesktopUserConfig>()> load_user_config;
    // Runs op holding the settings write lock, once the appearance gate has passed.
    std::function<Error(const std::function<Error()>& op)> with_settings_write;
    // Under the settings write lock: loads the user file for editing under its file
    // lock and runs edit on it; the file is saved when edit answers true.
    std::function<Error(const std::function<Result<bool>(config::Config&)>& edit)> edit_user_config;
  };
  McpServersPage(TabRegistry& registry, Options options);

  // The active tab's MCP servers and their edits (mcp_servers_view*.cpp,
  // mcp_server_edit*.cpp): the rows of the settings page, and changes written to the
  // file that owns each server with the tab's running state brought in line.
  // A configuration of the tab's workspace that does not load leaves load_err set
  // (where given): the rows are then only what the tab's host runs.
  std::vector<ServerView> McpServersView(Error* load_err = nullptr);
  Json MCPServers();
  // The page's list: refused, with why, while the configuration does not load, as it
  // could show neither the servers the files hold nor change them.
  Result<Json> MCPServersForPage();
  Result<int> AddMCPServer(const McpServerInput& in);
  Error UpdateMCPServer(std::string_view current, const McpServerInput& in);
  Error RemoveMCPServer(std::string_view name);
  Error ReconnectMCPServer(std::string_view name);
  Error ClearMCPServerAuthentication(std::string_view name);
  Error TrustMCPServerTool(std::string_view server, std::string_view tool);
  Error TrustMCPServerTools(std::string_view server, const std::vector<std::string>& tools);
  Error UntrustMCPServerTool(std::string_view server, std::string_view tool);
  Error SetMCPServerEnabled(std::string_view name, bool enabled);
  Error SetMCPServerTier(std::string_view name, std::string_view tier);

  // The bound methods above by name, added to m.
  void AddMethods(shell::Methods& m);

 private:
  // One edit's view of the active tab and of the files (mcp_servers_page_edit.cpp).
  class Edits;
  TabRegistry& registry_;
  Options options_;
};

}  // namespace kestrune::desktop
