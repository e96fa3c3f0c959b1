// Installed plugin packages in the configuration: the enabled packages under the
// configuration home add their skill directories to skills.paths and their MCP
// servers to the plugins, after the TOML files and ".mcp.json", so configured servers
// always win. The packages themselves are read by the package installer's subsystem,
// which plugs in here as a PluginPackageSource; until one is set there are none.
//
//   SetPluginPackageSource(std::make_shared<MyInstalledPackages>());
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace kestrune::config {

// One MCP server of a package's manifest.
struct InstalledPluginServer {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::string url;
  StringMap headers;
  std::optional<bool> auto_start;
  std::string tier;
};

struct InstalledPluginPackage {
  std::string name;  // the installed name
  std::string version;
  std::string root;  // the package's resolved root directory
  bool enabled = true;
  std::vector<std::string> skill_roots;  // root joined with each manifest skill entry
  std::map<std::string, InstalledPluginServer> mcp_servers;
  std::vector<std::string> warnings;
};

struct InstalledPluginPackages {
  std::vector<InstalledPluginPackage> packages;
  std::vector<std::string> warnings;
};

class PluginPackageSource {
 public:
  virtual ~PluginPackageSource() = default;
  // The packages installed under the configuration home; problems are warnings.
  virtual InstalledPluginPackages LoadInstalled(const std::string& config_home) const = 0;
};

// Sets the process's source (nullptr: no packages) and returns the one it replaces.
std::shared_ptr<const PluginPackageSource> SetPluginPackageSource(std::shared_ptr<const PluginPackageSource> source);

namespace detail {

// The packages the source reports, sorted by installed name; none without a source
// or configuration home.
InstalledPluginPackages loadInstalledPluginPackages();
// The names of the MCP servers of the enabled packages.
std::set<std::string> installedPluginServerNames(const InstalledPluginPackages& installed);

// Adds the packages' skill roots and MCP servers to cfg and returns the warnings:
// the source's, each package's as "<package>: <warning>", and one for every server
// whose name a plugin already has. root is not used.
std::vector<std::string> mergeInstalledPluginPackages(Config* cfg, std::string_view root);
// The same with packages already loaded.
std::vector<std::string> mergeInstalledPluginPackages(Config& cfg, InstalledPluginPackages installed);

// The command trimmed; one holding a "/" that is not absolute is joined to the
// package root. A bare program name stays as it is, to be found on the search path.
std::string pluginPackageCommand(std::string_view package_root, std::string_view command);

// Whether a configured path names the same place as path (references expanded,
// "~" resolved, absolute, cleaned).
bool stringSliceContainsPath(const std::vector<std::string>& paths, std::string_view path);

}  // namespace detail
}  // namespace kestrune::config
