// The plugin packages page's records, and the one place where the program hands
// the installed packages to the configuration so that their skill folders and MCP
// servers reach every session built after it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

// What the page sends with a source. plan_id is the "planId" of the plan the page
// showed; an install applies only with it.
struct PluginInstallOptions {
  bool dry_run = false, link = false, replace = false;
  std::string name, plan_id;
};
Error FromJson(const Json& j, PluginInstallOptions* out);

// Sets the installed packages as the configuration's package source; once, at the
// desktop's start, before the first configuration is loaded.
void InstallExtensionConfigSources();

}  // namespace kestrune::desktop
