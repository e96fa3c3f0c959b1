// Build's MCP and language-server steps: the configured servers started on a host of
// the session's own (or added to the workspace's shared host), slow ones moved to a
// background start, their tools registered; an economy session's servers only listed
// for later; and the closer that ends what this runtime started.
#include <memory>
#include <mutex>
#include <ostream>

#include "base/format.h"
#include "base/strings.h"
#include "boot/assembly.h"
#include "boot/economy.h"
#include "boot/mcp_startup.h"
#include "boot/launches.h"
#include "config/accessors.h"
#include "control/refs_types.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "lsp/manager.h"
#include "plugin/host.h"
#include "plugin/lazy.h"
#include "plugin/schema_cache.h"
#include "sandbox/secrets.h"

namespace kestrune::boot::detail {
namespace {

constexpr auto kStartBudget = std::chrono::seconds(5);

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

// The servers' error output into the caller's stream, one write at a time: several
// servers write from their own tasks.
class StreamWriter final : public proc::Writer {
 public:
  explicit StreamWriter(std::ostream* out) : out_(out) {}
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    out_->write(data.data(), static_cast<std::streamsize>(data.size()));
    out_->flush();
  }

 private:
  std::mutex mu_;
  std::ostream* out_;
};

std::vector<plugin::ServerLaunch> serversOf(const Assembly& a, const std::vector<config::PluginEntry>& entries) {
  PluginLaunchOptions o;
  o.DefaultCallTimeout = a.sources->mcp_call_timeout;
  o.PlanModeAllowedTools = a.cfg.agent.plan_mode_allowed_tools;
  return PluginLaunchesForRootWithOptions(entries, a.root, o);
}

// The caller's ready-made servers, with the workspace's overrides and plan-mode trust;
// each without a time-out of its own gets the session's.
std::vector<plugin::ServerLaunch> extraServers(const Assembly& a) {
  return applyDefaultMCPCallTimeout(
      applyPlanModeAllowedMCPToolTrust(applyKnownPluginOverrides(a.opts.ExtraPlugins, a.root),
                                       a.cfg.agent.plan_mode_allowed_tools),
      a.sources->mcp_call_timeout);
}

// An economy session starts nothing: it keeps every server it could connect later,
// by trimmed name, the later of two of one name winning.
void keepConnectable(Assembly& a, const std::vector<config::PluginEntry>& entries,
                     const std::vector<plugin::ServerLaunch>& extras) {
  ToolSources& s = *a.sources;
  std::vector<plugin::ServerLaunch> all = serversOf(a, entries);
  all.insert(all.end(), extras.begin(), extras.end());
  for (auto& server : all) {
    std::string name(strings::TrimSpace(server.name));
    if (name.empty()) continue;
    if (!s.connectable.contains(name)) s.connectable_names.push_back(name);
    s.connectable[name] = std::move(server);
  }
  for (const auto& [name, server] : s.connectable) {
    if (!server.read_only_tool_names.empty() || !server.read_only_model_tool_names.empty())
      s.plan_mode_trusted_servers.insert(name);
  }
}

// The host's own tools for a server it runs already.
std::optional<std::vector<tool::ToolPtr>> runningTools(const Context& ctx, plugin::Host& host,
                                                       const std::string& name) {
  if (!host.HasClient(name)) return std::nullopt;
  auto tools = host.ToolsFor(ctx, name);
  if (!tools) return std::nullopt;
  return *std::move(tools);
}

// Adds each server to the workspace's host; one that another session runs, or is
// starting, gives its tools.
void addToShared(const Context& ctx, Assembly& a, const std::vector<plugin::ServerLaunch>& servers) {
  plugin::Host& host = *a.host;
  for (const auto& server : servers) {
    if (auto tools = runningTools(ctx, host, server.name)) {
      addTools(*a.registry, *tools);
      continue;
    }
    CancelableContext bounded = WithTimeout(ctx, kStartBudget);
    auto added = host.AddWithLifecycle(ctx, bounded.ctx, server);
    bounded.cancel();
    if (!added && plugin::IsServerAlreadyConnected(added.error())) {
      if (auto tools = runningTools(ctx, host, server.name)) added = *std::move(tools);
    }
    if (!added) {
      host.RecordFailure(server, added.error());
      a.notice(event::Level::kWarn, i18n::SayError(i18n::text::kNoticeMCPServerNotAddedFmt, server.name,
                                                   i18n::SaidForPerson(added.error())));
      continue;
    }
    addTools(*a.registry, *added);
  }
}

void startOwn(const Context& ctx, Assembly& a, const std::vector<plugin::ServerLaunch>& servers) {
  plugin::StartResult started = plugin::Host::Start(ctx, servers, plugin::StartPolicy{kStartBudget, 8, false});
  a.host = started.host;
  a.own_host = a.host;
  addTools(*a.registry, started.tools);
  a.host->StartPhaseB(ctx, a.sink);
  if (Error said = MCPStartupFailures(a.host->Failures())) a.notice(event::Level::kWarn, said);
}

// Background servers show their cached tools, or one connect tool, at once.
void offerBackground(const Context& ctx, Assembly& a, const std::vector<plugin::ServerLaunch>& servers) {
  for (const auto& server : servers) {
    if (auto tools = runningTools(ctx, *a.host, server.name)) {
      addTools(*a.registry, *tools);
      continue;
    }
    auto cached = plugin::LoadCachedSchema(server.name, plugin::LaunchFingerprint(server));
    addTools(*a.registry, plugin::LazyToolset(cached, a.host, a.registry, ctx, true, server));
  }
}

void setStderr(const Assembly& a, std::vector<plugin::ServerLaunch>& servers) {
  if (!a.sources->server_errs) return;
  for (auto& s : servers) s.stderr_copy = a.sources->server_errs;
}

}  // namespace

void startServers(const Context& ctx, Assembly& a) {
  ToolSources& s = *a.sources;
  a.host = a.opts.SharedHost ? a.opts.SharedHost : plugin::Host::NewHost();
  if (!a.opts.SharedHost) a.own_host = a.host;
  s.ctx = ctx;
  if (a.opts.Stderr) s.server_errs = std::make_shared<StreamWriter>(a.opts.Stderr);
  s.mcp_call_timeout = std::chrono::seconds(config::MCPCallTimeoutSeconds(a.cfg));
  const std::vector<config::PluginEntry> configured = config::AutoStartPlugins(a.cfg);
  std::vector<plugin::ServerLaunch> extras = extraServers(a);
  s.host = a.host;
  if (a.economy) {
    keepConnectable(a, configured, extras);
    return;
  }
  ServerTiers tiers = splitServerTiers(configured);
  std::vector<plugin::ServerLaunch> eager_specs = serversOf(a, tiers.eager);
  std::vector<plugin::ServerLaunch> background_specs = serversOf(a, tiers.background);
  eager_specs.insert(eager_specs.end(), extras.begin(), extras.end());
  setStderr(a, eager_specs);
  setStderr(a, background_specs);
  if (!eager_specs.empty()) {
    if (a.opts.SharedHost)
      addToShared(ctx, a, eager_specs);
    else
      startOwn(ctx, a, eager_specs);
  }
  offerBackground(ctx, a, background_specs);
  for (const auto& m : tiers.demoted) a.notice(event::Level::kInfo, m);
  s.host = a.host;
}

void startLanguageServers(Assembly& a) {
  if (!a.cfg.lsp.enabled || a.root.empty()) return;
  lsp::ManagerOptions o;
  o.forbid_read_roots = config::ForbidReadRootsForRoot(a.cfg, a.root);
  for (auto& p : sandbox::AppSecretPaths()) o.forbid_read_roots.push_back(p);
  a.lsp = lsp::NewManager(a.root, LSPServers(a.cfg.lsp), std::move(o));
  a.sources->lsp = a.lsp;
  if (!a.economy) addLanguageServerTools(*a.sources);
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
