// Plugin edits saved in the file that defines the plugin: trusting one of a server's
// tools as read-only (remembered for good by the session runtime) and stripping a
// server's authentication material (the desktop's "clear authentication"). The
// defining file is the workspace's "kestrune.toml" when it lists the server, else
// the user file when that does, else the workspace's ".mcp.json". The file is loaded
// inside its write lock, edited and saved by scope (config/save.h); nothing merged
// from the other files is written into it, and nothing is written when the edit
// changes nothing.
//
//   PluginSourceEdit e = TRY(TrustPluginReadOnlyToolInSourceForRoot(root, "github", "search"));
//   // e.path is the file that was (or would have been) changed
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

struct PluginSourceEdit {
  bool changed = false;  // the tool was added, or something was removed
  std::string path;      // the file edited
  PluginEntry entry;     // the server after the edit
};

Result<PluginSourceEdit> TrustPluginReadOnlyToolInSourceForRoot(std::string_view root, std::string_view plugin,
                                                                std::string_view tool);
Result<PluginSourceEdit> ClearPluginAuthenticationInSourceForRoot(std::string_view root, std::string_view plugin);

// Where root's configuration takes the server of that exact name from, in the order
// the files win: the absolute path of the TOML file that lists it, else that of
// ".mcp.json" when it does, else "plugin package " and the package's quoted name;
// "" when none defines it.
std::string PluginDefinedIn(std::string_view root, std::string_view plugin);

namespace detail {

// The project file of root when it lists the plugin (exact name), else the user file
// when it does, else "". A file that cannot be read or decoded lists none.
std::string pluginTOMLSourcePathForRoot(std::string_view root, std::string_view plugin);

}  // namespace detail
}  // namespace kestrune::config
