// Build's MCP and language-server steps: the configured servers started on a host of
// the session's own (or added to the workspace's shared host), their tools
// registered, and the closer that ends what this runtime started.
#include <memory>

#include "boot/assembly.h"
#include "boot/specs.h"
#include "config/accessors.h"
#include "lsp/manager.h"
#include "lsp/tools.h"
#include "plugin/host.h"
#include "sandbox/secrets.h"

namespace kestrune::boot::detail {
namespace {

// The MCP resources the controller reads for @-references, from the session's host.
class HostResources final : public control::MCPResourceReader {
 public:
  explicit HostResources(plugin::HostPtr host) : host_(std::move(host)) {}
  std::vector<std::string> ConnectedServers() const override { return host_->ServerNames(); }
  Result<std::string> ReadResource(const Context& ctx, std::string_view server,
                                   std::string_view uri) override {
    return host_->ReadResource(ctx, std::string(server), std::string(uri));
  }

 private:
  plugin::HostPtr host_;
};

std::vector<plugin::Spec> configuredSpecs(const Assembly& a) {
  PluginSpecOptions o;
  o.DefaultCallTimeout = std::chrono::seconds(config::MCPCallTimeoutSeconds(a.cfg));
  o.PlanModeAllowedTools = a.cfg.agent.plan_mode_allowed_tools;
  std::vector<plugin::Spec> specs = PluginSpecsForRootWithOptions(config::AutoStartPlugins(a.cfg), a.root, o);
  for (auto& s : applyKnownPluginOverrides(a.opts.ExtraPlugins, a.root)) specs.push_back(std::move(s));
  return specs;
}

// Adds every spec to the shared host; a server another session connected already
// gives its tools.
std::vector<tool::ToolPtr> addToShared(const Context& ctx, plugin::Host& host,
                                       const std::vector<plugin::Spec>& specs) {
  std::vector<tool::ToolPtr> tools;
  for (const auto& spec : specs) {
    auto added = host.Add(ctx, spec);
    if (!added && plugin::IsServerAlreadyConnected(added.error())) added = host.ToolsFor(ctx, spec.name);
    if (!added) {
      host.RecordFailure(spec, added.error());
      continue;
    }
    for (auto& t : *added) tools.push_back(std::move(t));
  }
  return tools;
}

}  // namespace

void startServers(const Context& ctx, Assembly& a) {
  if (a.economy) return;
  std::vector<plugin::Spec> specs = configuredSpecs(a);
  std::vector<tool::ToolPtr> tools;
  if (a.opts.SharedHost) {
    a.host = a.opts.SharedHost;
    tools = addToShared(ctx, *a.host, specs);
  } else if (!specs.empty()) {
    plugin::StartResult started = plugin::Host::StartAvailable(ctx, specs);
    a.host = started.host;
    a.own_host = a.host;
    tools = std::move(started.tools);
  }
  if (!a.host) return;
  for (auto& t : tools) a.registry->Add(t);
  if (auto text = MCPStartupNotice(a.host->Failures())) a.notice(event::Level::kWarn, *text);
  if (a.own_host && !a.host->ServerNames().empty()) a.own_host->StartPhaseB(ctx, a.sink);
}

void startLanguageServers(Assembly& a) {
  if (a.economy || !a.cfg.lsp.enabled || a.root.empty()) return;
  lsp::ManagerOptions o;
  o.forbid_read_roots = config::ForbidReadRootsForRoot(a.cfg, a.root);
  for (auto& p : sandbox::AppSecretPaths()) o.forbid_read_roots.push_back(p);
  a.lsp = lsp::NewManager(a.root, LSPSpecs(a.cfg.lsp), std::move(o));
  for (auto& t : lsp::Tools(a.lsp)) a.registry->Add(t);
}

std::function<void()> runtimeCloser(Assembly& a) {
  return [host = a.own_host, lsp = a.lsp] {
    if (host) host->Close();
    if (lsp) lsp->Close();
  };
}

std::shared_ptr<control::MCPResourceReader> mcpResources(const Assembly& a) {
  return a.host ? std::make_shared<HostResources>(a.host) : nullptr;
}

}  // namespace kestrune::boot::detail
