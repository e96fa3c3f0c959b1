// What the two forms of a workspace git command share inside the desktop package:
// the environment git gets and the bound on the configuration listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/entry.h"

namespace kestrune::desktop {

inline constexpr std::string_view kWorkspaceGitRootFdEnv = kGitRunnerEnv;
inline constexpr int64_t kWorkspaceGitConfigListLimit = 4 * 1024 * 1024;

// This process's environment without the credentials of the workspace at
// credentials_root (and of the user's settings); an error when their names cannot
// be read, since then no entry is known not to be a key.
Result<std::vector<std::string>> WorkspaceGitEnvironment(std::string_view credentials_root);
// The trusted environment as git gets it: cleaned of what redirects git or chooses
// its programs, without the runner's descriptor variable, and with every transport
// refused.
std::vector<std::string> CleanWorkspaceGitEnvironment(const std::vector<std::string>& trusted_env);

}  // namespace kestrune::desktop
