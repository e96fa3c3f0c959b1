/*
 * Converts installed packages into the plain records the configuration reads, and registers that
 * conversion as its package source. LoadInstalled passes each loaded package through
 * toConfigPackage, which converts the servers in turn; warnings of the load as a whole stay apart
 * from those of a single package.
 */
#include "pluginpkg/config_source.h"

#include "pluginpkg/installed.h"

namespace kestrune::pluginpkg {
namespace {

config::InstalledPluginServer toConfigServer(const MCPServer& s) {
  config::InstalledPluginServer out;
  out.type = s.type;
  out.command = s.command;
  out.args = s.args;
  out.env = s.env;
  out.url = s.url;
  out.headers = s.headers;
  out.auto_start = s.auto_start;
  out.tier = s.tier;
  return out;
}

config::InstalledPluginPackage toConfigPackage(const InstalledPackage& p) {
  config::InstalledPluginPackage out;
  // Name, version and enabled state come from the installed record, while root, skill roots and
  // servers come from the parsed package.
  out.name = p.installed.name;
  out.version = p.installed.version;
  out.root = p.package.root;
  out.enabled = p.installed.enabled;
  out.skill_roots = SkillRoots(p.package);
  for (const auto& [name, server] : p.package.manifest.mcp_servers)
    out.mcp_servers[name] = toConfigServer(server);
  out.warnings = p.warnings;
  return out;
}

}  // namespace

config::InstalledPluginPackages ConfigSource::LoadInstalled(const std::string& config_home) const {
  // The namespace must be spelled out, or the name would find this member function itself.
  LoadedPackages loaded = pluginpkg::LoadInstalled(config_home);
  config::InstalledPluginPackages out;
  for (const InstalledPackage& p : loaded.packages) out.packages.push_back(toConfigPackage(p));
  out.warnings = std::move(loaded.warnings);
  return out;
}

void InstallConfigSource() {
  config::SetPluginPackageSource(std::make_shared<ConfigSource>());
}

}  // namespace kestrune::pluginpkg
