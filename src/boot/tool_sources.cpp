/*
 * Builds the callbacks that let groups of tools into a running session's registry on demand:
 * web_fetch, the language-server tools, MCP servers and install_source. They capture the shared
 * ToolSources and do their work when called, so the switches and connections left by earlier calls
 * decide the answer. The MCP callbacks act on the host first and then bring the registry in line
 * through the server's name prefix.
 */
#include "boot/tool_sources.h"

#include "base/format.h"
#include "base/strings.h"
#include "boot/builtins.h"
#include "boot/economy.h"
#include "boot/launches.h"
#include "lsp/tools.h"
#include "plugin/names.h"
#include "tool/builtin/workspace.h"

namespace kestrune::boot {
namespace {

// The pointer returned keeps the registry alive for the rest of the caller's work.
Result<std::shared_ptr<tool::Registry>> liveRegistry(const ToolSources& s) {
  if (auto reg = s.registry.lock()) return reg;
  return Fail(Error::New("the session's tool registry is gone"));
}

// The server's tools in place of whatever its prefix held before.
std::vector<std::string> replaceServerTools(tool::Registry& reg, const std::string& name,
                                            const std::vector<tool::ToolPtr>& tools) {
  // Removing first drops tools the server no longer offers. The prefix covers one whole server
  // name: replacing "fake" clears mcp__fake__stale but leaves mcp__fakeish__kept.
  reg.RemovePrefix(plugin::ToolPrefix(name));
  return addTools(reg, tools);
}

}  // namespace

std::vector<std::string> addLanguageServerTools(ToolSources& s) {
  if (!s.lsp || s.lsp_tools_added) return {};
  auto reg = s.registry.lock();
  if (!reg) return {};
  // Set only once the registry is in hand, so a call that returns early doesn't use up the single
  // turn.
  s.lsp_tools_added = true;
  return addTools(*reg, lsp::Tools(s.lsp));
}

Enablers::WithContext webFetchEnabler(std::shared_ptr<ToolSources> s) {
  return [s](const Context&) -> Result<std::string> {
    // The configured list outranks the request. The refusal is a normal text result, not an error.
    if (!builtinToolEnabled(s->configured_enabled, "web_fetch"))
      return "web_fetch is disabled by [tools].enabled.";
    auto reg = TRY(liveRegistry(*s));
    tool::builtin::Workspace ws;
    ws.work_dir = s->root;
    ws.write_roots = s->write_roots;
    ws.forbid_read_roots = s->forbid_read_roots;
    ws.secret_paths = s->secret_paths;
    ws.sandbox = s->sandbox;
    ws.bash_timeout = s->bash_timeout;
    ws.search.rg_path = s->search_program;
    ws.fetch_proxy = s->proxy;
    ws.paths = s->paths;
    std::vector<std::string> names = addTools(*reg, ws.Tools({"web_fetch"}));
    if (names.empty()) return "web_fetch is already enabled or unavailable.";
    return "enabled " + strings::Join(names, ", ") + ".";
  };
}

Enablers::WithContext lspEnabler(std::shared_ptr<ToolSources> s) {
  return [s](const Context&) -> Result<std::string> {
    // Tested here because addLanguageServerTools returns no names without a manager either, which
    // would read as already enabled.
    if (!s->lsp) return Fail(Error::New("LSP is disabled in config"));
    std::vector<std::string> names = addLanguageServerTools(*s);
    if (names.empty()) return "LSP tools are already enabled.";
    return "enabled " + strings::Join(names, ", ") + ".";
  };
}

Enablers::Named mcpEnabler(std::shared_ptr<ToolSources> s) {
  return [s](const Context&, const std::string& name) -> Result<std::string> {
    auto it = s->connectable.find(name);
    if (it == s->connectable.end()) return Fail(Errorf("no configured MCP server named %q", name));
    // A copy, so that setting stderr_copy leaves the stored entry as it was.
    plugin::ServerLaunch launch = it->second;
    if (s->server_errs) launch.stderr_copy = s->server_errs;
    // Taken before Add, so no server is started for a session whose registry is gone.
    auto reg = TRY(liveRegistry(*s));
    // The server belongs to the session, not to this call: it runs under the build's
    // context. A server another session (or call) connected is taken as it is.
    auto tools = s->host->Add(s->ctx, launch);
    // Only the already-connected error is turned into success; others reach the caller.
    if (!tools && plugin::IsServerAlreadyConnected(tools.error())) tools = s->host->ToolsFor(s->ctx, name);
    if (!tools) return Fail(tools.error());
    std::vector<std::string> names = replaceServerTools(*reg, name, *tools);
    if (names.empty()) return Sprintf("MCP server %q connected but exposed no tools.", name);
    return Sprintf("enabled MCP server %q tools: %s.", name, strings::Join(names, ", "));
  };
}

installsource::MCPConnector mcpConnector(std::shared_ptr<ToolSources> s) {
  return [s](const config::PluginEntry& entry) -> Result<installsource::MCPConnectResult> {
    // The trust helper works on a list, so the single launch is wrapped in one and taken out
    // again.
    plugin::ServerLaunch launch = applyPlanModeAllowedMCPToolTrust(
        {pluginLaunchFromEntryWithOptions(s->root, s->mcp_call_timeout, entry)}, s->plan_mode_allowed_tools)[0];
    if (s->server_errs) launch.stderr_copy = s->server_errs;
    auto reg = TRY(liveRegistry(*s));
    // Unlike mcpEnabler, a server that is already connected is an error here, and TRY returns
    // before the registry is touched.
    std::vector<tool::ToolPtr> tools = TRY(s->host->Add(s->ctx, launch));
    replaceServerTools(*reg, launch.name, tools);
    installsource::MCPConnectResult out;
    out.tool_count = static_cast<int64_t>(tools.size());
    // Holds the host and registry weakly, so keeping this callback around keeps neither alive.
    out.disconnect = [host = std::weak_ptr<plugin::Host>(s->host), weak = s->registry, name = launch.name] {
      auto h = host.lock();
      if (!h) return;
      plugin::Removed removed = h->Remove(name);
      // If the server already went by other means, the prefix is left alone: tools now under it,
      // such as mcp__fake__later, came afterwards.
      if (!removed.ok) return;
      if (auto r = weak.lock()) r->RemovePrefix(removed.prefix);
    };
    return out;
  };
}

installsource::OnDisconnectFunc mcpDisconnector(std::shared_ptr<ToolSources> s) {
  return [s](const std::string& name) {
    plugin::Removed removed = s->host->Remove(name);
    if (!removed.ok) return false;
    // The result tells whether the host removed the server, so it is true even when there is no
    // registry left to tidy.
    if (auto reg = s->registry.lock()) reg->RemovePrefix(removed.prefix);
    return true;
  };
}

Enablers::Plain installerEnabler(std::shared_ptr<ToolSources> s) {
  return [s]() -> std::string {
    if (s->installer_added) return "install_source is already enabled.";
    auto reg = s->registry.lock();
    if (!reg) return "install_source is unavailable: the session's tool registry is gone.";
    s->installer_added = true;
    reg->Add(installsource::NewTool(s->root, "", s->http, mcpConnector(s), mcpDisconnector(s), nullptr,
                                    s->skill_profile));
    return "enabled install_source.";
  };
}

}  // namespace kestrune::boot
