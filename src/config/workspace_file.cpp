#include "config/workspace_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "config/roots.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config::detail {

Result<std::string> readWorkspaceFile(const std::string& path) {
  const std::string name = filepath::Base(path);
  if (!fileutil::IsLocal(name)) return Fail(Errorf("not a file name: %q", path));
  Result<fileutil::Root> root = fileutil::Root::Open(filepath::Dir(path));
  if (!root) return Fail(root.error());
  // A link that stays inside the workspace is followed where the kernel can keep it
  // there; O_NONBLOCK, so that a FIFO in the file's place cannot stall the load (it
  // is refused below).
  Result<int> fd = fileutil::detail::OpenBeneath(root->fd(), name, O_RDONLY | O_NONBLOCK, 0,
                                                 fileutil::RootLinks::kFollowInside);
  if (!fd) {
    if (fd.error().Is(fileutil::kErrPathEscapes) || fileutil::ErrnoOf(fd.error()) == ELOOP) {
      return Fail(Errorf(
          "a link that leads out of the workspace, or that this system cannot keep inside it; a workspace's "
          "own settings are never read through one: %w",
          fd.error()));
    }
    return Fail(fileutil::PathError("open", path, fileutil::ErrnoOf(fd.error())));
  }
  fileutil::File file(*fd, path);
  Result<struct stat> st = file.Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(Error::New("not a regular file"));
  return file.ReadAll();
}

Result<std::string> readSettingsFile(const std::string& path) {
  return isUserConfigPath(path) ? pathaudit::ReadFile(path) : readWorkspaceFile(path);
}

}  // namespace kestrune::config::detail
