// The ServerLaunch of one configured MCP server: the entry's values with its variable
// references expanded, its time-outs as durations, and the read-only trust the
// user gave its tools, by raw name or as plan-mode allowances of model-facing names.
#pragma once

#include "config/config.h"
#include "config/provider_entry.h"
#include "plugin/server_launch.h"

namespace kestrune::plugin {

// The stderr copy, the working directory and the known-server overrides are the
// caller's to add. An entry of an untrusted workspace's own file is marked as such
// and keeps none of the read-only trust it gives itself.
ServerLaunch LaunchFromPluginEntry(const config::PluginEntry& entry, const config::Config& cfg);

}  // namespace kestrune::plugin
