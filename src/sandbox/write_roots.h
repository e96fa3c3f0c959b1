// The directories a confined command may write, resolved so that a link a confined
// command planted cannot move one: a write root that does not exist yet, or whose
// parent was renamed, could otherwise be replaced by a link to anywhere, and the
// next command would be given write access there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/settings.h"

namespace kestrune::sandbox {

// The settings' write roots and the home's caches (profile.h's WritableDirs without
// /dev and the temporary folders, which a confined command gets of its own), each
// resolved. Fails with "sandbox write root %s resolves through a link inside a
// writable folder (%s) ..." when resolving a write root follows a link that lies
// inside any of them; such a cache folder is left out.
Result<std::vector<std::string>> CheckedWriteRoots(const Confinement& settings);

// The first link that resolving path follows (links inside link targets too) whose
// place lies inside one of dirs: one a confined command could have planted there.
std::optional<std::string> PlantableLink(const std::string& path, const std::vector<std::string>& dirs);

// Whether path lies in root or is root.
bool Within(std::string_view root, std::string_view path);

}  // namespace kestrune::sandbox
