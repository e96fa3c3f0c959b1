// The session's MCP server management: connecting servers from configuration
// entries, saving what was connected, importing entries, and listing, hiding and
// removing servers. The configuration is that of the working directory, as the desktop's
// settings pages edit it; only a chat session's "/mcp connect" reads the
// workspace's. Saves edit only the one settings file they write, inside its lock.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/plugin_edits.h"
#include "config/plugin_source.h"
#include "config/save.h"
#include "control/mcp_manager.h"
#include "control/mcp_servers.h"
#include "control/service_records.h"
#include "control/workspace_config.h"
#include "i18n/shown.h"
#include "plugin/known_overrides.h"
#include "plugin/launch_from_entry.h"

namespace kestrune::control {

namespace {

// The configuration a session's server list is read from and saved to: its
// workspace's, whatever folder the program was started in; a session without a
// workspace keeps the working directory the desktop settled at start-up.
std::string_view MCPSettingsRoot(const std::string& workspace_root) {
  return workspace_root.empty() ? std::string_view(".") : std::string_view(workspace_root);
}

// The entry's own connection values and trusted tools over the built-in defaults;
// its call and tool time-outs stay with the configuration.
plugin::ServerLaunch LaunchOf(const config::PluginEntry& entry) {
  plugin::ServerLaunch launch = plugin::LaunchFromPluginEntry(entry, config::Config{});
  launch.call_timeout = {};
  launch.tool_timeouts.clear();
  return launch;
}

std::vector<std::string> PluginNames(const config::Config& cfg) {
  std::vector<std::string> names;
  for (const auto& p : cfg.plugins) names.push_back(p.name);
  return names;
}

}  // namespace

MCPServers::MCPServers(std::shared_ptr<MCPManager> mcp, std::string workspace_root)
    : mcp_(std::move(mcp)), workspace_root_(std::move(workspace_root)) {}

MCPConnectResult MCPServers::Connect(const config::PluginEntry& entry) {
  plugin::ServerLaunch launch = plugin::ApplyKnownOverrides(workspace_root_, LaunchOf(entry));
  auto tools = mcp_->connectLaunch(launch);
  if (!tools) return {0, tools.error()};
  return {*tools, {}};
}

MCPConnectResult MCPServers::Add(const config::PluginEntry& entry) {
  MCPConnectResult connected = Connect(entry);
  if (connected.err) return {0, connected.err};
  bool loaded = false;
  Error rejected;
  Error saved = config::SaveForRoot(MCPSettingsRoot(workspace_root_), [&](config::Config& cfg) {
    loaded = true;
    rejected = config::UpsertPlugin(cfg, entry);
    return rejected;
  });
  // Said in the interface's language; the cause, kept, is what the callers test for.
  auto said = [](const i18n::Text& frame, const Error& cause) {
    return Error::Wrap(i18n::SayF(frame, cause), {cause});
  };
  if (!loaded) return {connected.tools, said(i18n::text::kErrMcpConnectedNotReloadedFmt, saved)};
  if (rejected) return {connected.tools, said(i18n::text::kErrMcpConnectedRejectedFmt, rejected)};
  if (saved) return {connected.tools, said(i18n::text::kErrMcpConnectedNotSavedFmt, saved)};
  return connected;
}

MCPConnectResult MCPServers::ConnectConfigured(std::string_view name) {
  auto cfg = LoadWorkspaceConfig(workspace_root_);
  if (!cfg) return {0, cfg.error()};
  for (const auto& entry : cfg->plugins) {
    if (entry.name == name) return Connect(entry);
  }
  if (Error held = HeldBackMCPServer(*cfg, name)) return {0, held};
  return {0, i18n::SayError(i18n::text::kNoConfiguredMcpServerFmt, name)};
}

MCPImportResult MCPServers::Import(const std::vector<config::PluginEntry>& entries) {
  auto cfg = config::LoadForRoot(MCPSettingsRoot(workspace_root_));
  if (!cfg) return {.err = cfg.error()};
  std::vector<std::string> names = PluginNames(*cfg);
  std::set<std::string> known(names.begin(), names.end());
  MCPImportResult out;
  out.entries = static_cast<int>(entries.size());
  Error saved = config::SaveForRoot(MCPSettingsRoot(workspace_root_), [&](config::Config& file) -> Error {
    for (const auto& entry : entries) {
      if (Error err = config::UpsertPlugin(file, entry)) return err;
    }
    return {};
  });
  if (saved) return {.err = saved};
  for (const auto& entry : entries) {
    (known.insert(entry.name).second ? out.added : out.updated)++;
  }
  for (const auto& entry : entries) {
    // Read again each time: the first connection of an import may make the host.
    auto host = mcp_->hostRef();
    if (host && host->HasClient(entry.name)) {
      out.already_connected++;
    } else if (Add(entry).err) {
      out.failed++;
    } else {
      out.connected++;
    }
  }
  return out;
}

std::vector<std::string> MCPServers::ConfiguredNames() const {
  auto cfg = config::LoadForRoot(MCPSettingsRoot(workspace_root_));
  return cfg ? PluginNames(*cfg) : std::vector<std::string>{};
}

std::vector<std::string> MCPServers::DisconnectedNames() const {
  auto cfg = config::LoadForRoot(MCPSettingsRoot(workspace_root_));
  if (!cfg) return {};
  std::vector<std::string> connected = mcp_->serverNames();
  std::set<std::string> live(connected.begin(), connected.end());
  std::vector<std::string> out;
  for (const auto& p : cfg->plugins) {
    if (!live.contains(p.name)) out.push_back(p.name);
  }
  return out;
}

MCPRemoveResult MCPServers::Remove(std::string_view name) {
  const bool was_connected = mcp_->disconnect(std::string(name));
  auto cfg = config::LoadForRoot(MCPSettingsRoot(workspace_root_));
  if (!cfg) return {was_connected, cfg.error()};
  const bool configured = std::ranges::any_of(cfg->plugins, [&](const auto& p) { return p.name == name; });
  if (configured) {
    if (!was_connected) mcp_->removeToolPrefix(name);
    // The settings file saved here is one of several that define servers; an entry
    // from another one (".mcp.json", a plugin package, the user file beside a project
    // file) stays, and the answer says so instead of reporting a removal.
    const Error not_listed = Error::New("not listed in the settings file");
    Error saved = config::SaveForRoot(MCPSettingsRoot(workspace_root_), [&](config::Config& file) -> Error {
      return config::RemovePlugin(file, name) ? Error() : not_listed;
    });
    if (saved.Is(not_listed)) {
      std::string place = config::PluginDefinedIn(MCPSettingsRoot(workspace_root_), name);
      if (place.empty()) place = i18n::Say(i18n::text::kMcpUneditableFile);
      return {was_connected, i18n::SayError(i18n::text::kErrMcpDefinedElsewhereFmt, name, place)};
    }
    if (saved) return {was_connected, saved};
  }
  if (was_connected || configured) return {was_connected, {}};
  return {false, i18n::SayError(i18n::text::kErrNoMcpServerFmt, name)};
}

bool MCPServers::Disconnect(std::string_view name) {
  if (mcp_->disconnect(std::string(name))) return true;
  return mcp_->removeToolPrefix(name) > 0;
}

bool MCPServers::UnregisterTools(std::string_view name) {
  return mcp_->suspendToolPrefix(name);
}

}  // namespace kestrune::control
