#include "desktop/settings_appearance_lease_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "desktop/core/lock_order.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

void DesktopAppearanceLease::Release() {
  if (!file_.valid()) return;
  ::flock(file_.fd(), LOCK_UN);
  (void)file_.Close();
}

Result<DesktopAppearanceLeaseAttempt> TryAcquireDesktopAppearanceLease(const std::string& path) {
  // Only the acquisition's place in the lock order is checked (a debug build stops at
  // a lease taken under a tab controller lock or the App lock): the lease itself may
  // outlive this thread's call.
  { LockRankGuard rank(LockRank::kAppearanceLease); }
  fileutil::File f = TRY(fileutil::File::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600));
  TRY(f.Chmod(0600));
  Result<struct stat> st = f.Stat();
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 0777) != 0600) return Fail(kErrUnsafeAppearanceLease);
  int rc;
  do {
    rc = ::flock(f.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return DesktopAppearanceLeaseAttempt{nullptr, true};
    return Fail(fileutil::PathError("flock", path, errno));
  }
  return DesktopAppearanceLeaseAttempt{std::make_unique<DesktopAppearanceLease>(std::move(f)), false};
}

}  // namespace kestrune::desktop
