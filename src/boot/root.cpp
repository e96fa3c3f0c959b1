/*
 * Climbs the directory tree in search of a git root, and separately hands back the workspace a
 * caller asked for.
 */
#include "boot/root.h"

#include <sys/stat.h>

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::boot {

bool isGitMarker(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

std::optional<std::string> nearestGitRoot(std::string_view dir) {
  Result<std::string> abs = filepath::Abs(dir);
  std::string level = abs ? *abs : filepath::Clean(dir);
  for (;;) {
    if (isGitMarker(filepath::Join(level, ".git"))) return level;
    std::string parent = filepath::Dir(level);
    // The parent of the topmost directory is itself: "/a/b" tries "/a/b", "/a" and "/", then ends
    // here instead of looping.
    if (parent == level) return std::nullopt;
    level = std::move(parent);
  }
}

std::string resolveWorkspaceRoot(std::string_view requested) {
  if (strings::TrimSpace(requested).empty()) return "";
  return std::string(requested);
}

}  // namespace kestrune::boot
