/*
 * Reads, replaces and removes single files, refusing any name that does not hold a regular file. A
 * read checks the descriptor it has opened, so the file judged is the file read. A write or
 * removal first brings the folder to mode 0700, then looks at the name with lstat, which sees a
 * link as a link, and changes the entry last.
 */
#include "desktop/settings/settings_appearance_storage_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

constexpr mode_t kAppearancePrivateFileMode = 0600;
constexpr mode_t kAppearanceStorageDirMode = 0700;

// What stands at path before a write or removal: nothing (false), a regular file
// (true), or a refusal.
Result<bool> AppearanceStorageRegularEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(fileutil::PathError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(kErrUnsafeAppearanceFile);
  return true;
}

}  // namespace

Result<std::string> ReadDesktopAppearanceUnixFile(const std::string& path, bool owner_only) {
  // O_NOFOLLOW covers the last part of the path, not the folders above it. O_NONBLOCK lets a pipe
  // open at once, so that the type check can refuse it.
  fileutil::File f = TRY(fileutil::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  Result<struct stat> st = f.Stat();
  // The permission bits must equal 0600 exactly: 0644 is refused, and so is the stricter 0400.
  if (!st || !S_ISREG(st->st_mode) || (owner_only && (st->st_mode & 0777) != kAppearancePrivateFileMode)) {
    return Fail(kErrUnsafeAppearanceFile);
  }
  return f.ReadAll();
}

Result<std::string> ReadDesktopAppearancePrivateFile(const std::string& path) {
  return ReadDesktopAppearanceUnixFile(path, true);
}

Result<std::string> ReadDesktopAppearanceConfigFile(const std::string& path) {
  return ReadDesktopAppearanceUnixFile(path, false);
}

Error ValidateDesktopAppearanceStorageDirectory(const std::string& path) {
  const std::string dir = filepath::Dir(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 0777) != kAppearanceStorageDirMode) {
    return kErrUnsafeAppearanceStorageDirectory;
  }
  return {};
}

Error SecureDesktopAppearanceJournalDir(const std::string& path) {
  const std::string dir = filepath::Dir(path);
  struct stat st {};
  int rc = ::lstat(dir.c_str(), &st);
  if (rc != 0 && errno == ENOENT) {
    TRY(fileutil::MkdirAllPath(dir, kAppearanceStorageDirMode));
    // Looks again after creating, so that the new folder goes through the same checks as one that
    // was there before.
    rc = ::lstat(dir.c_str(), &st);
  }
  if (rc != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return kErrUnsafeAppearanceStorageDirectory;
  if ((st.st_mode & 0777) != kAppearanceStorageDirMode && ::chmod(dir.c_str(), kAppearanceStorageDirMode) != 0) {
    return fileutil::PathError("chmod", dir, errno);
  }
  // Reads the mode back from disk, so success means the folder is seen to be 0700 and not just
  // that chmod returned zero.
  return ValidateDesktopAppearanceStorageDirectory(path);
}

Error WriteDesktopAppearancePrivateFile(const std::string& path, std::string_view data) {
  TRY(SecureDesktopAppearanceJournalDir(path));
  // The answer itself is dropped: a missing file and a regular one may both be written, and TRY
  // returns just the refusals.
  TRY(AppearanceStorageRegularEntry(path));
  return fileutil::AtomicWriteFile(path, data, kAppearancePrivateFileMode);
}

Error RemoveDesktopAppearanceFile(const std::string& path) {
  TRY(SecureDesktopAppearanceJournalDir(path));
  if (!TRY(AppearanceStorageRegularEntry(path))) return {};
  if (::unlink(path.c_str()) != 0) {
    // The file may vanish between the lstat and the unlink; the wanted state is then reached, so
    // it counts as success.
    if (errno == ENOENT) return {};
    return fileutil::PathError("remove", path, errno);
  }
  return {};
}

}  // namespace kestrune::desktop
