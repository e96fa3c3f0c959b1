// The sandbox and shell of one workspace as the configuration sets them.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "sandbox/settings.h"

namespace kestrune::sandbox {

// Mode from [sandbox] bash, the write and forbidden read roots of root, the network
// switch, and shell.
Confinement ConfinementForRoot(const config::Config& cfg, std::string_view root, const Shell& shell);

// ResolveShell with [tools.shell] prefer and path.
Shell ShellFromConfig(const config::Config& cfg, std::string* warnings);

}  // namespace kestrune::sandbox
