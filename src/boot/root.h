// Which directory a session works in: the one its caller names. The working
// directory is never taken instead, since the program may have been started from
// any project, or from "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::boot {

// A request that is not blank unchanged (neither cleaned nor made absolute); ""
// for a blank one, which Build refuses.
std::string resolveWorkspaceRoot(std::string_view requested);

// The nearest directory from dir upward that holds a ".git" directory or file.
std::optional<std::string> nearestGitRoot(std::string_view dir);

// Whether path exists (links followed) as a directory or a regular file.
bool isGitMarker(const std::string& path);

}  // namespace kestrune::boot
