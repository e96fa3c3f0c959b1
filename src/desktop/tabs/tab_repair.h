// What the workspace repair asks of a controller: its workspace root and session
// directory, where an answer thrown out of the controller counts as none, so that a
// controller that cannot say where it runs is left alone rather than torn down.
#pragma once

#include <optional>
#include <string>

namespace kestrune::control {
class SessionAPI;
}

namespace kestrune::desktop {

// Where a tab and its controller say the session lives.
struct WorkspaceSides {
  std::string scope, root;                     // the tab's (root trimmed)
  std::string ctrl_root, ctrl_dir, ctrl_path;  // the controller's
  std::optional<std::string> pinned;           // the session the tab is bound to
};

// nullopt without a controller or when the call throws.
std::optional<std::string> SafeControllerWorkspaceRoot(const control::SessionAPI* ctrl);
std::optional<std::string> SafeControllerSessionDir(const control::SessionAPI* ctrl);

}  // namespace kestrune::desktop
