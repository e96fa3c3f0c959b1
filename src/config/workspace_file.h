// Reading the settings files themselves. A workspace's own files ("kestrune.toml",
// ".mcp.json", ".env") may come from a cloned repository that makes one of them a
// link to a private file elsewhere (the user's settings, a home ".env"), so they are
// opened through a handle on the directory that holds them, never through a link
// that leads out of it, and only as regular files: what is read is the workspace's
// own text. The user's
// own settings file is read as its path says (it may well be a link into a dotfiles
// repository).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "fileutil/root.h"

namespace kestrune::config::detail {

// The text of a workspace's file. A missing file fails with an error that
// fileutil::IsNotExist recognises; a link out of the directory that holds it (or
// any link, where the kernel lacks openat2), or anything but a regular file, fails
// with an error that says so; callers add the path.
Result<std::string> readWorkspaceFile(const std::string& path);

// Within its scope on this thread, the workspace files of dir are opened below one
// handle on dir, taken by the first of them, instead of each opening dir again: a
// load reads several. Files of other directories are read as outside the scope.
// Scopes nest; not for use across threads.
class WorkspaceDirScope {
 public:
  explicit WorkspaceDirScope(std::string dir);
  ~WorkspaceDirScope();
  WorkspaceDirScope(const WorkspaceDirScope&) = delete;
  WorkspaceDirScope& operator=(const WorkspaceDirScope&) = delete;

  // The handle on dir when dir is this scope's (opened now if not yet); nullptr
  // for another directory.
  Result<const fileutil::Root*> RootFor(const std::string& dir);

  // The innermost scope of this thread, or nullptr.
  static WorkspaceDirScope* Current();

 private:
  std::string dir_;
  std::optional<fileutil::Root> root_;
  WorkspaceDirScope* outer_;
};

// The user file through the path audit, any other settings file as a workspace's.
Result<std::string> readSettingsFile(const std::string& path);
// The same for a caller that already knows whether path is the user file.
Result<std::string> readSettingsFile(const std::string& path, bool user);

}  // namespace kestrune::config::detail
