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
#include "fileutil/root.h"
#include "i18n/shown.h"

namespace kestrune::config {

namespace {

// A workspace's own settings file at the root of its folder.
bool IsWorkspaceSettingsFile(std::string_view path) {
  const std::string base = filepath::Base(std::string(path));
  return base == "kestrune.toml" || base == ".mcp.json";
}

}  // namespace

std::string LockFilePath(std::string_view path) {
  const std::string p(path);
  if (IsWorkspaceSettingsFile(p)) {
    // The folder comes with the repository: one that is a link could lead the lock
    // anywhere, so then the lock stays beside its file.
    const std::string folder = filepath::Join(filepath::Dir(p), fileutil::kProgramFolder);
    struct stat st {};
    const bool usable = ::lstat(folder.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : errno == ENOENT;
    if (usable) return filepath::Join(folder, filepath::Base(p) + std::string(kConfigLockSuffix));
  }
  return p + std::string(kConfigLockSuffix);
}

namespace detail {
namespace {

// Makes the folder the lock of path lies in. The configuration's own folders are made
// when missing. A workspace's folder is the person's project: one that is gone
// (removed, moved away) is never made again here, or a project removed while the
// program still saved its settings would come back at its old place with nothing but
// an empty program folder in it; only that program folder is made, inside a project
// that is there.
Error MakeLockFolder(const std::string& path, const std::string& lock_path) {
  if (!IsWorkspaceSettingsFile(path)) return fileutil::MkdirAllPath(filepath::Dir(lock_path), 0700);
  const std::string root = filepath::Dir(path);
  fileutil::Root project = TRY(fileutil::Root::Open(root));
  if (filepath::Dir(lock_path) == root) return {};
  return project.MkdirAll(fileutil::kProgramFolder, 0700);
}

}  // namespace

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
  if (Error err = MakeLockFolder(path, lock_path)) {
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
