/*
 * Merges the skill roots and MCP servers of installed packages into a Config. A process-wide slot,
 * guarded by a mutex, holds the source that reports the packages; loading takes the source from
 * it, asks for the packages under the configuration home and sorts them by name. Merging then
 * walks them in that order, and a server name already in the Config is skipped with a warning, so
 * cfg.plugins must hold the configured servers before the merge runs.
 */
#include "config/plugin_packages.h"

#include <algorithm>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"

namespace kestrune::config {
namespace {

struct SourceSlot {
  std::mutex mu;
  std::shared_ptr<const PluginPackageSource> source;
};

SourceSlot& sourceSlot() {
  // A function-local static is built on first use, so the slot is ready even if a source is set
  // during static initialisation.
  static SourceSlot s;
  return s;
}

std::shared_ptr<const PluginPackageSource> CurrentSource() {
  std::lock_guard lock(sourceSlot().mu);
  // Returns a shared_ptr copied under the lock. The caller can then load without holding the
  // mutex, and the source stays alive even if another thread replaces it meanwhile.
  return sourceSlot().source;
}

bool PluginNameExists(const Config& cfg, std::string_view name) {
  return std::any_of(cfg.plugins.begin(), cfg.plugins.end(), [name](const PluginEntry& p) { return p.name == name; });
}

PluginEntry PackageServerEntry(const InstalledPluginPackage& pkg, const std::string& name,
                               const InstalledPluginServer& server) {
  PluginEntry e;
  e.name = name;
  e.type = server.type;
  e.command = detail::pluginPackageCommand(pkg.root, server.command);
  e.args = server.args;
  e.env = server.env;
  // Set after the manifest's entries, so a manifest cannot point them elsewhere.
  e.env["KESTRUNE_PLUGIN_ROOT"] = pkg.root;
  e.env["KESTRUNE_PLUGIN_NAME"] = pkg.name;
  if (!pkg.version.empty()) e.env["KESTRUNE_PLUGIN_VERSION"] = pkg.version;
  e.url = std::string(strings::TrimSpace(server.url));
  e.headers = server.headers;
  e.auto_start = server.auto_start;
  e.tier = server.tier;
  return e;
}

}  // namespace

std::shared_ptr<const PluginPackageSource> SetPluginPackageSource(std::shared_ptr<const PluginPackageSource> source) {
  std::lock_guard lock(sourceSlot().mu);
  // After the swap the parameter holds the previous source. Returning it hands over ownership, so
  // the slot's reference is not what destroys it under the lock.
  std::swap(sourceSlot().source, source);
  return source;
}

namespace detail {

std::string pluginPackageCommand(std::string_view package_root, std::string_view command) {
  const std::string_view cmd = strings::TrimSpace(command);
  // With root "/pk/alpha", " ./bin/run " becomes "/pk/alpha/bin/run", while "npx" and
  // "/usr/bin/srv" are only trimmed. An empty command stays empty rather than turning into the
  // root itself.
  if (cmd.empty() || filepath::IsAbs(cmd) || cmd.find('/') == std::string_view::npos) return std::string(cmd);
  return filepath::Join(package_root, cmd);
}

bool stringSliceContainsPath(const std::vector<std::string>& paths, std::string_view path) {
  const std::string want = CanonicalSkillPath(path);
  return std::any_of(paths.begin(), paths.end(),
                     [&want](const std::string& have) { return CanonicalSkillPath(have) == want; });
}

InstalledPluginPackages loadInstalledPluginPackages() {
  const std::shared_ptr<const PluginPackageSource> source = CurrentSource();
  if (!source) return {};
  const std::string home = KestruneHomeDir();
  if (strings::TrimSpace(home).empty()) return {};
  InstalledPluginPackages installed = source->LoadInstalled(home);
  // The order decides which package gets a contested server name, so sorting makes the outcome
  // independent of the order in which the source lists them.
  std::stable_sort(installed.packages.begin(), installed.packages.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return installed;
}

std::set<std::string> installedPluginServerNames(const InstalledPluginPackages& installed) {
  std::set<std::string> names;
  for (const InstalledPluginPackage& pkg : installed.packages) {
    if (!pkg.enabled) continue;
    for (const auto& [name, server] : pkg.mcp_servers) names.insert(name);
  }
  return names;
}

std::vector<std::string> mergeInstalledPluginPackages(Config* cfg, std::string_view /*root*/) {
  if (cfg == nullptr) return {};
  return mergeInstalledPluginPackages(*cfg, loadInstalledPluginPackages());
}

std::vector<std::string> mergeInstalledPluginPackages(Config& cfg, InstalledPluginPackages installed) {
  std::vector<std::string> warnings = std::move(installed.warnings);
  for (const InstalledPluginPackage& pkg : installed.packages) {
    if (!pkg.enabled) continue;
    for (const std::string& w : pkg.warnings) warnings.push_back(Sprintf("%s: %s", pkg.name, w));
    std::vector<std::string> roots = pkg.skill_roots;
    // Sorts a copy, because the package is const here; the roots are then added in the same order
    // whatever the manifest's order.
    std::sort(roots.begin(), roots.end());
    for (const std::string& skill_root : roots) {
      if (!stringSliceContainsPath(cfg.skills.paths, skill_root)) cfg.skills.paths.push_back(skill_root);
    }
    for (const auto& [name, server] : pkg.mcp_servers) {
      // The check sees servers added earlier in this loop as well as configured ones. If "alpha"
      // and "zeta" both offer "db", alpha's is added and zeta's is skipped.
      if (PluginNameExists(cfg, name)) {
        warnings.push_back(
            Sprintf("%s: plugin MCP server %q skipped because config already defines that name", pkg.name, name));
        continue;
      }
      cfg.plugins.push_back(PackageServerEntry(pkg, name, server));
    }
  }
  return warnings;
}

}  // namespace detail
}  // namespace kestrune::config
