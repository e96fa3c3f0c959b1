// The write lock over flock(2): per open file, so two descriptors of one process
// exclude each other as two processes do.
#include "config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/program_folder.h"
#include "i18n/shown.h"

namespace kestrune::config {

std::string LockFilePath(std::string_view path) {
  const std::string p(path);
  const std::string base = filepath::Base(p);
  if (base == "kestrune.toml" || base == ".mcp.json") {
    // The folder comes with the repository: one that is a link could lead the lock
    // anywhere, so then the lock stays beside its file.
    const std::string folder = filepath::Join(filepath::Dir(p), fileutil::kProgramFolder);
    struct stat st {};
    const bool usable = ::lstat(folder.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : errno == ENOENT;
    if (usable) return filepath::Join(folder, base + std::string(kConfigLockSuffix));
  }
  return p + std::string(kConfigLockSuffix);
}

namespace detail {

ConfigWriteLock& ConfigWriteLock::operator=(ConfigWriteLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void ConfigWriteLock::Release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);  // closing releases it anyway
  ::close(fd_);
  fd_ = -1;
}

Result<ConfigWriteLock> lockConfigWriteFile(const std::string& path) {
  const std::string lock_path = LockFilePath(path);
  if (Error err = fileutil::MkdirAllPath(filepath::Dir(lock_path), 0700)) {
    return Fail(i18n::SayError(i18n::text::kErrConfigLockDirFmt, err));
  }
  // A lock in the program's folder of a workspace stays out of the project's commits.
  (void)fileutil::EnsureProgramFolderIgnoreAbove(filepath::Dir(lock_path));
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return Fail(
        i18n::SayError(i18n::text::kErrConfigLockOpenFmt, fileutil::PathError("open", lock_path, errno)));
  ConfigWriteLock lock(fd);  // closes fd on every early return below

  if (::fchmod(fd, 0600) != 0) {
    return Fail(i18n::SayError(i18n::text::kErrConfigLockPermissionsFmt,
                               fileutil::PathError("chmod", lock_path, errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
    return Fail(i18n::SayError(i18n::text::kErrConfigLockUnsafe));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return Fail(
        i18n::SayError(i18n::text::kErrConfigLockAcquireFmt, fileutil::PathError("flock", lock_path, errno)));
  return lock;
}

}  // namespace detail

Error WithFileWriteLock(std::string_view path, const std::function<Error()>& fn) {
  if (strings::TrimSpace(path).empty())
    return i18n::SayError(i18n::text::kErrConfigLockEmptyPath);
  detail::ConfigWriteLock lock = TRY(detail::lockConfigWriteFile(std::string(path)));
  return fn();
}

}  // namespace kestrune::config
