// Reading the settings files themselves. A workspace's own files ("kestrune.toml",
// ".mcp.json", ".env") may come from a cloned repository that makes one of them a
// link to a private file elsewhere (the user's settings, a home ".env"), so they are
// opened through a handle on the directory that holds them, never through a link
// that leads out of it, and only as regular files: what is read is the workspace's
// own text. The user's
// own settings file is read as its path says (it may well be a link into a dotfiles
// repository).
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::config::detail {

// The text of a workspace's file. A missing file fails with an error that
// fileutil::IsNotExist recognises; a link out of the directory that holds it (or
// any link, where the kernel lacks openat2), or anything but a regular file, fails
// with an error that says so; callers add the path.
Result<std::string> readWorkspaceFile(const std::string& path);

// The user file through the path audit, any other settings file as a workspace's.
Result<std::string> readSettingsFile(const std::string& path);

}  // namespace kestrune::config::detail
