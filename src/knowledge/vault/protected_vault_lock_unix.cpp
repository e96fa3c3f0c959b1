/*
 * Makes the vault directory private and takes exclusive flock locks on files inside it. The
 * directory has to exist before a Root can be opened on it, so that step comes first. The vault
 * lock is the general private-file lock with a fixed name and unlimited waiting, wrapped in an
 * object that releases it.
 */
#include "knowledge/vault/protected_vault_lock_unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"

namespace kestrune::knowledge::vault {

Error ensurePrivateProtectedVaultDir(const std::string& dir) {
  TRY(fileutil::MkdirAllPath(dir, 0700));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fileutil::PathError("lstat", dir, errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Errorf("%s is not a private directory", dir);
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset as well as 0755.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fileutil::PathError("chmod", dir, errno);
  }
  return {};
}

protectedVaultLock& protectedVaultLock::operator=(protectedVaultLock&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::move(other.file_);
  }
  return *this;
}

void protectedVaultLock::Release() {
  if (!file_.valid()) return;
  (void)::flock(file_.fd(), LOCK_UN);  // closing releases it anyway
  (void)file_.Close();
}

Result<fileutil::File> lockPrivateFileBelow(const fileutil::Root& root, std::string_view name, bool wait,
                                            std::string_view prefix) {
  auto opened = root.OpenFile(name, O_RDWR | O_CREAT, 0600);
  if (!opened) return Fail(Errorf("%s open: %w", prefix, opened.error()));
  fileutil::File file = std::move(*opened);
  // The mode given to the open counts only for a new file and is cut by the umask; this also
  // corrects a file that was there before.
  if (Error err = file.Chmod(0600)) return Fail(Errorf("%s permissions: %w", prefix, err));
  auto st = file.Stat();
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 07777) != 0600) {
    return Fail(Errorf("%s is unsafe", prefix));
  }
  int rc;
  // A signal can break off a waiting flock with EINTR, which is no refusal, so the call is
  // repeated.
  do {
    rc = ::flock(file.fd(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && !wait && errno == EWOULDBLOCK) return fileutil::File{};
  if (rc != 0) {
    return Fail(Errorf("%s acquire: %w", prefix, fileutil::PathError("flock", std::string(name), errno)));
  }
  return file;
}

Result<protectedVaultLock> lockProtectedVaultFile(const fileutil::Root& root) {
  fileutil::File file = TRY(lockPrivateFileBelow(root, kProtectedVaultLockName, true, "protected vault lock"));
  return protectedVaultLock(std::move(file));
}

}  // namespace kestrune::knowledge::vault
