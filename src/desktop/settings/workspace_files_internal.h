// What the parts of WorkspaceFiles share among themselves.
#pragma once

#include <string>
#include <string_view>

#include "desktop/core/workspace_files_paths.h"
#include "desktop/settings/workspace_files.h"

namespace kestrune::desktop {

// A page path resolved and confined: the open path, and the root it was confined to
// (the workspace base or a registered outside folder).
struct WorkspaceFiles::Resolved {
  WorkspacePath path;
  std::string root;
  bool external = false;
};

// Loads the image file and hands its bytes to the window's clipboard, which accepts
// only what the toolkit can load as an image; kErrCopyImage on any failure.
Error CopyImageFileToClipboard(shell::Window* window, std::string_view path);

}  // namespace kestrune::desktop
