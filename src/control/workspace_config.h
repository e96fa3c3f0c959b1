// The configuration a session's own commands read: that of its workspace root. A
// session without a root has none, since the process's working directory may be any
// folder at all.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::control {

// LoadForRoot of root; "this session has no workspace" for a blank root.
Result<config::Config> LoadWorkspaceConfig(std::string_view root);

// Why the MCP server name is missing from cfg when loading held it back for an
// untrusted workspace, with how to trust it; none when it was not held back.
Error HeldBackMCPServer(const config::Config& cfg, std::string_view name);

}  // namespace kestrune::control
