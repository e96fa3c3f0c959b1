/*
 * Takes an exclusive flock on an open directory, waiting or failing at once, and keeps the
 * descriptor in the returned lock, because closing it releases the lock.
 */
#include "fileutil/dir_lock.h"

#include <sys/file.h>

#include <cerrno>

#include "fileutil/os_error.h"

namespace kestrune::fileutil {

Result<DirLock> DirLock::lock(File dir, int op) {
  while (::flock(dir.fd(), op) != 0) {
    if (errno == EWOULDBLOCK) return Fail(kErrDirLocked);
    // A signal can interrupt the wait; EINTR just repeats the call.
    if (errno != EINTR) return Fail(PathError("flock", dir.Name(), errno));
  }
  return DirLock(std::move(dir));
}

Result<DirLock> DirLock::Acquire(File dir) {
  return lock(std::move(dir), LOCK_EX);
}

Result<DirLock> DirLock::TryAcquire(File dir) {
  return lock(std::move(dir), LOCK_EX | LOCK_NB);
}

}  // namespace kestrune::fileutil
