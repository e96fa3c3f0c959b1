/*
 * Opens files and folders through OpenWithin, which asks the kernel where the opened descriptor
 * really lies and compares that with a confining root. ConfinementFor supplies the root, and an
 * empty one turns the comparison off. The comparison is on text, so the root has to be absolute
 * with its links resolved, as the kernel's path is.
 */
#include "command/workspace_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/filepath.h"
#include "base/format.h"
#include "config/trust.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"

namespace kestrune::command {
namespace {

// The character after the root must be a slash: /w/app holds /w/app/x but not /w/app2. The root
// "/" needs its own case because it already ends in one.
bool Within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

Result<std::string> RealPathOf(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(fileutil::PathError("readlink", proc, errno));
  // readlink cuts a long path without an error, so a completely filled buffer is taken as too
  // long.
  if (static_cast<size_t>(n) >= sizeof buf) return Fail(fileutil::PathError("readlink", proc, ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

std::string ConfinementFor(std::string_view root) {
  if (config::IsWorkspaceTrusted(root)) return "";
  const std::string abs = config::detail::absWorkspaceRoot(root);
  Result<std::string> real = filepath::EvalSymlinks(abs);
  // If the root cannot be resolved, its absolute spelling still confines; returning "" would lift
  // the limit.
  return real ? *real : abs;
}

Result<fileutil::File> OpenWithin(const std::string& path, int flags, std::string_view within) {
  fileutil::File f = TRY(fileutil::File::Open(path, flags));
  if (within.empty()) return f;
  Result<std::string> real = RealPathOf(f.fd());
  if (!real) return Fail(real.error());
  if (!Within(*real, within)) {
    return Fail(Error::WithDetail(Sprintf("open %s: %s to %s; the workspace is not trusted (%s)", path,
                                          kErrLeavesWorkspace.Text(), *real, config::kHowToTrustWorkspace),
                                  LeavesWorkspace{path, *real}, {kErrLeavesWorkspace}));
  }
  return f;
}

Result<Listing> ListDirWithin(const std::string& path, std::string_view within) {
  fileutil::File dir = TRY(OpenWithin(path, O_RDONLY | O_DIRECTORY, within));
  Listing out;
  Result<std::string> real = RealPathOf(dir.fd());
  out.real = real ? *real : path;
  // The stream takes over the descriptor only on success, so dir gives it up after the null check
  // and it is closed once.
  DIR* d = ::fdopendir(dir.fd());
  if (d == nullptr) return Fail(fileutil::PathError("fdopendir", path, errno));
  (void)dir.Release();  // closedir closes it
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(out.names.begin(), out.names.end());
  return out;
}

Result<std::string> ReadFileWithin(const std::string& path, std::string_view within) {
  // Non-blocking, so that a FIFO put in place of the file cannot hold the open.
  fileutil::File f = TRY(OpenWithin(path, O_RDONLY | O_NONBLOCK, within));
  // The type is taken from the open descriptor, not from the path, which could name something else
  // by now.
  struct stat st = TRY(f.Stat());
  if (!S_ISREG(st.st_mode)) return Fail(i18n::KeptEnglishError(i18n::text::kErrCheckpointReadNotRegularFmt, path));
  return f.ReadAll();
}

}  // namespace kestrune::command
