/*
 * Opens a directory and waits for an exclusive flock on its descriptor, which the returned DirLock
 * then owns.
 */
#include "memory/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "fileutil/os_error.h"

namespace kestrune::memory::detail {

Result<DirLock> DirLock::Acquire(const std::string& dir) {
  fileutil::File f = TRY(fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY));
  while (::flock(f.fd(), LOCK_EX) != 0) {
    // A signal can end the wait early; only that case tries again.
    if (errno != EINTR) return Fail(fileutil::PathError("flock", dir, errno));
  }
  return DirLock(std::move(f));
}

}  // namespace kestrune::memory::detail
