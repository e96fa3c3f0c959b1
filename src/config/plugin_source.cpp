// Plugin edits in their defining file.
#include "config/plugin_source.h"

#include <algorithm>
#include <functional>

#include "base/filepath.h"
#include "base/format.h"
#include "config/mcp_edit.h"
#include "config/mcp_file.h"
#include "config/paths.h"
#include "config/plugin_edits.h"
#include "config/plugin_packages.h"
#include "config/roots.h"
#include "config/save.h"

namespace kestrune::config {
namespace {

// Names a file of the workspace, for both the TOML and the MCP file, so the two are located in the
// same way.
std::string pluginFileInRoot(std::string_view root, std::string_view name) { return detail::workspaceFile(root, name); }

using Edit = std::function<Result<PluginEdit>(Config&)>;

// The edit applied to the defining TOML file, or to the MCP file when none lists the
// plugin.
Result<PluginSourceEdit> EditInSource(std::string_view root, std::string_view plugin, const Edit& edit,
                                      const std::function<Result<PluginEdit>(const std::string&)>& mcp_edit) {
  PluginSourceEdit out;
  // Picks the file before any editing, and with it the kind of edit: an empty path means neither
  // TOML file lists the plugin.
  out.path = detail::pluginTOMLSourcePathForRoot(root, plugin);
  if (out.path.empty()) {
    out.path = pluginFileInRoot(root, ".mcp.json");
    // Nothing has yet shown that the MCP file lists the plugin, so a name defined nowhere comes
    // back as an error from this call.
    PluginEdit e = TRY(mcp_edit(out.path));
    out.changed = e.changed;
    out.entry = std::move(e.entry);
    return out;
  }
  // The callback edits the Config it is handed, not the one read while looking for the path. It
  // fills out by reference, and the value it returns tells the save step whether there is anything
  // to write.
  TRY(EditSettingsFileIfChanged(out.path, [&](Config& cfg) -> Result<bool> {
    PluginEdit e = TRY(edit(cfg));
    out.changed = e.changed;
    out.entry = std::move(e.entry);
    return e.changed;
  }));
  return out;
}

}  // namespace

Result<PluginSourceEdit> TrustPluginReadOnlyToolInSourceForRoot(std::string_view root, std::string_view plugin,
                                                                std::string_view tool) {
  // Both callbacks carry the same edit, one for a loaded Config and one for a file path, and just
  // one of them runs. They capture by reference, which holds because EditInSource calls them
  // before it returns.
  return EditInSource(
      root, plugin, [&](Config& cfg) { return TrustPluginReadOnlyTool(cfg, plugin, tool); },
      [&](const std::string& path) { return detail::trustMCPJSONReadOnlyTool(path, plugin, tool); });
}

Result<PluginSourceEdit> ClearPluginAuthenticationInSourceForRoot(std::string_view root, std::string_view plugin) {
  return EditInSource(
      root, plugin, [&](Config& cfg) { return ClearPluginAuthentication(cfg, plugin); },
      [&](const std::string& path) { return detail::clearMCPJSONAuthentication(path, plugin); });
}

std::string PluginDefinedIn(std::string_view root, std::string_view plugin) {
  // If the path cannot be made absolute it is returned as it is, so a defined plugin never yields
  // "" for that reason.
  auto absolute = [](const std::string& path) { return filepath::Abs(path).value_or(path); };
  std::string path = detail::pluginTOMLSourcePathForRoot(root, plugin);
  if (!path.empty()) return absolute(path);
  path = pluginFileInRoot(root, ".mcp.json");
  Result<MCPJSONPlugin> mcp = LoadMCPJSONPlugin(path, plugin);
  // A .mcp.json that fails to load counts as not listing the plugin, and the search goes on to the
  // packages.
  if (mcp && mcp->found) return absolute(path);
  // Reached last, in line with the merge, where a package's server gives way to a configured one.
  // With packages sorted by name, the first enabled match is also the one that would win the name.
  for (const InstalledPluginPackage& pkg : detail::loadInstalledPluginPackages().packages) {
    if (pkg.enabled && pkg.mcp_servers.contains(std::string(plugin))) return Sprintf("plugin package %q", pkg.name);
  }
  return "";
}

namespace detail {

std::string pluginTOMLSourcePathForRoot(std::string_view root, std::string_view plugin) {
  // The project file comes first, so a plugin listed in both files is edited there and the user
  // file stays untouched.
  for (const std::string& path : {pluginFileInRoot(root, "kestrune.toml"), UserConfigPath()}) {
    if (path.empty()) continue;
    // Each file is loaded on its own, so a match shows that this very file lists the plugin.
    Result<Config> cfg = LoadFileForEdit(path);
    // A project file that does not parse is passed over instead of ending the search, so the same
    // plugin in the user file can still be edited.
    if (!cfg) continue;
    if (std::any_of(cfg->plugins.begin(), cfg->plugins.end(), [&](const PluginEntry& p) { return p.name == plugin; })) {
      return path;
    }
  }
  return "";
}

}  // namespace detail
}  // namespace kestrune::config
