// The MCP settings page's methods: the active tab's server list and its edits.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/mcp_server_edit.h"
#include "desktop/mcp_servers_view.h"
#include "desktop/page_bind.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::StringArg;

namespace {

Result<McpServerInput> McpServerInputArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be an MCP server", int(i + 1)));
  McpServerInput in;
  TRY(FromJson(args[i], &in));
  return in;
}

Result<std::vector<std::string>> McpToolNamesArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_array())
    return Fail(Errorf("argument %d must be a list of texts", int(i + 1)));
  std::vector<std::string> out;
  for (const auto& v : args[i]) {
    if (!v.is_string()) return Fail(Errorf("argument %d must be a list of texts", int(i + 1)));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A method of one name: (name).
void BindMcpNamed(shell::Methods& m, const std::string& method, std::function<Error(std::string_view)> fn) {
  m[method] = [fn = std::move(fn)](const Context&, const Json& args) -> Result<Json> {
    std::string name = TRY(StringArg(args, 0));
    return Done(fn(name));
  };
}

// A method of a server and a text: (server, text).
void BindMcpNamedText(shell::Methods& m, const std::string& method,
                      std::function<Error(std::string_view, std::string_view)> fn) {
  m[method] = [fn = std::move(fn)](const Context&, const Json& args) -> Result<Json> {
    std::string name = TRY(StringArg(args, 0));
    std::string text = TRY(StringArg(args, 1));
    return Done(fn(name, text));
  };
}

}  // namespace

void App::BindMcpServerMethods(shell::Methods& m) {
  page::Bind<"MCPServers">(m, [this]() -> Result<Json> { return MCPServers(); });
  m["AddMCPServer"] = [this](const Context&, const Json& args) -> Result<Json> {
    McpServerInput in = TRY(McpServerInputArg(args, 0));
    int tools = TRY(AddMCPServer(in));
    return Json(tools);
  };
  m["UpdateMCPServer"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string current = TRY(StringArg(args, 0));
    McpServerInput in = TRY(McpServerInputArg(args, 1));
    return Done(UpdateMCPServer(current, in));
  };
  BindMcpNamed(m, "RemoveMCPServer", [this](std::string_view n) { return RemoveMCPServer(n); });
  BindMcpNamed(m, "ReconnectMCPServer", [this](std::string_view n) { return ReconnectMCPServer(n); });
  BindMcpNamed(m, "ClearMCPServerAuthentication",
               [this](std::string_view n) { return ClearMCPServerAuthentication(n); });
  BindMcpNamedText(m, "TrustMCPServerTool",
                   [this](std::string_view s, std::string_view t) { return TrustMCPServerTool(s, t); });
  BindMcpNamedText(m, "UntrustMCPServerTool",
                   [this](std::string_view s, std::string_view t) { return UntrustMCPServerTool(s, t); });
  BindMcpNamedText(m, "SetMCPServerTier",
                   [this](std::string_view s, std::string_view t) { return SetMCPServerTier(s, t); });
  m["TrustMCPServerTools"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string server = TRY(StringArg(args, 0));
    std::vector<std::string> tools = TRY(McpToolNamesArg(args, 1));
    return Done(TrustMCPServerTools(server, tools));
  };
  page::Bind<"SetMCPServerEnabled">(
      m, [this](std::string name, bool on) { return SetMCPServerEnabled(name, on); });
}

}  // namespace kestrune::desktop
