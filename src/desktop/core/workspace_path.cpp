#include "desktop/core/workspace_files_paths.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace kestrune::desktop {

Result<fileutil::File> WorkspacePath::Reopen(int flags) const {
  // The descriptor's own entry in /proc reaches the file it holds, whatever
  // happened to the names on its way since.
  std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
  int fd = ::open(link.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(fileutil::PathError("open", abs, errno));
  return fileutil::File(fd, abs);
}

}  // namespace kestrune::desktop
