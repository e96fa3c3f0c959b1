#include "desktop/settings_appearance_lease_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/lock_order.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

void DesktopAppearanceLease::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<DesktopAppearanceLeaseAttempt> TryAcquireDesktopAppearanceLease(const std::string& path) {
  // Only the acquisition's place in the lock order is checked (a debug build stops at
  // a lease taken under a tab controller lock or the App lock): the lease itself may
  // outlive this thread's call.
  { LockRankGuard rank(LockRank::kAppearanceLease); }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
  auto fail = [fd](Error err) -> Result<DesktopAppearanceLeaseAttempt> {
    ::close(fd);
    return Fail(std::move(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(fileutil::PathError("chmod", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600) {
    return fail(kErrUnsafeAppearanceLease);
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(fd);
      return DesktopAppearanceLeaseAttempt{nullptr, true};
    }
    return fail(fileutil::PathError("flock", path, errno));
  }
  return DesktopAppearanceLeaseAttempt{std::make_unique<DesktopAppearanceLease>(fd), false};
}

}  // namespace kestrune::desktop
