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
  const std::string dir = filepath::Dir(path);
  const std::string name = filepath::Base(path);
  Result<fileutil::Root> root = fileutil::Root::Open(dir);
  if (!root) return Fail(root.error());
  // O_NONBLOCK: a FIFO in a file's place must not stall the load; it is refused below.
  Result<fileutil::File> file = root->OpenFile(name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (fileutil::ErrnoOf(file.error()) == ELOOP) {
      return Fail(
          Errorf("%s is a symbolic link, and a workspace's own settings are never read through one", path));
    }
    return Fail(file.error());
  }
  Result<struct stat> st = file->Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(Errorf("%s is not a regular file", path));
  return file->ReadAll();
}

Result<std::string> readSettingsFile(const std::string& path) {
  return isUserConfigPath(path) ? pathaudit::ReadFile(path) : readWorkspaceFile(path);
}

}  // namespace kestrune::config::detail
