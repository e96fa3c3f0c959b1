// Hands the enabled installed packages to the configuration, which adds their skill
// folders and MCP servers to every loaded configuration.
//
//   pluginpkg::InstallConfigSource();   // once, at start-up
#pragma once

#include "config/plugin_packages.h"

namespace kestrune::pluginpkg {

// The packages as the configuration wants them: each enabled package's name, recorded
// version, root, skill roots, servers and parse warnings.
class ConfigSource : public config::PluginPackageSource {
 public:
  config::InstalledPluginPackages LoadInstalled(const std::string& config_home) const override;
};

// Sets a ConfigSource as the configuration's package source.
void InstallConfigSource();

}  // namespace kestrune::pluginpkg
