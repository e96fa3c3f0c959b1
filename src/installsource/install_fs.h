// The few file-system steps that installing and removing share: looking at a path
// without following a link, removing a tree (a link as a link), and making a link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::installsource {

// Whether anything stands at path, a dangling link included; an error other than
// "does not exist" is returned.
Result<bool> occupied(const std::string& path);

// Removes path and everything below it; a link is removed, never what it points to.
// A missing path is no error.
Error removeTree(const std::string& path);

// A new private folder in the system's temporary folder, named prefix followed by
// six random characters.
Result<std::string> makeTempDir(std::string_view prefix);

// Creates a symbolic link at link pointing to target, retrying an interrupted call.
Error makeSymlink(const std::string& target, const std::string& link);

}  // namespace kestrune::installsource
