/*
 * Creates missing parents by recursion before the directory itself: for "a/b/c" with nothing
 * there, the order is a, a/b, a/b/c.
 */
#include "fileutil/mkdir.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil {

Error MkdirAllPath(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = filepath::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAllPath(parent, perm)) return err;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    // Saved because the lstat below may overwrite errno, and the error must report why mkdir
    // failed.
    int saved = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, saved);
  }
  return {};
}

}  // namespace kestrune::fileutil
