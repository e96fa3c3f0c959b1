// Which directory a session works in when the caller names none: the nearest
// enclosing repository, else the working directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::boot {

// A non-empty request unchanged (neither cleaned nor made absolute); otherwise the
// working directory's nearest repository root, else the working directory, else ""
// when the working directory cannot be read.
std::string resolveWorkspaceRoot(std::string_view requested);

// The nearest directory from dir upward that holds a ".git" directory or file.
std::optional<std::string> nearestGitRoot(std::string_view dir);

// Whether path exists (links followed) as a directory or a regular file.
bool isGitMarker(const std::string& path);

}  // namespace kestrune::boot
