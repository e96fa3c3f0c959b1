/*
 * Makes renames and removals durable by pairing a rename inside one folder with a flush of that
 * folder. Both kinds of rename pass through renameWith, which refuses paths in different folders.
 * ReserveSibling builds a hidden name and SiblingOwner takes it apart again, so both depend on
 * kRandomSuffix and on the same prefix layout. RemoveTreeAtomically chains the pieces: reserve,
 * rename aside, delete. The rename and removal functions take no lock themselves; the caller does
 * that through TryLockFile or LockFile.
 */
#include "fileutil/sibling.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/filepath.h"
#include "base/format.h"
#include "fileutil/os_error.h"
#include "fileutil/strict_write.h"

namespace kestrune::fileutil {
namespace {

constexpr size_t kRandomSuffix = 6;  // what mkstemp puts in place of "XXXXXX"
constexpr int kMaxSyncDepth = 80;    // deeper than any tree the installers copy

Error syncPath(const std::string& path, bool dir) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
  if (fd < 0) return PathError("open", path, errno);
  const int rc = fsync(fd);
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  close(fd);
  if (rc != 0) return PathError("fsync", path, saved);
  return {};
}

// Flushes depth first: a folder's entries come before the folder itself, and the first error ends
// the walk. The root has depth 0, so a folder at depth 80 is still entered and one at 81 is an
// error, while a file at 81 is still flushed.
Error syncWalk(const std::string& path, bool files, int depth) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  if (S_ISREG(st.st_mode)) return files ? syncPath(path, false) : Error();
  if (!S_ISDIR(st.st_mode)) return {};
  if (depth > kMaxSyncDepth) return Error::New("tree too deep to flush: " + path);
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    TRY(syncWalk(it->path().string(), files, depth + 1));
  }
  // A failed listing ends the loop just as the last entry does; this check tells them apart.
  if (ec) return PathError("readdir", path, ec.value());
  return syncPath(path, true);
}

Error renameWith(const std::string& from, const std::string& to, unsigned flags) {
  if (filepath::Clean(filepath::Dir(from)) != filepath::Clean(filepath::Dir(to))) {
    return Errorf("durable rename requires sibling paths: %q -> %q", from, to);
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0)
    return PathError("rename", from, errno);
  // An error from here comes after the rename has taken effect, so a caller must not read it as
  // "nothing moved".
  return SyncDirStrict(filepath::Dir(to));
}

}  // namespace

std::string SiblingPrefix(std::string_view name, std::string_view what) {
  return "." + std::string(name) + "." + std::string(what) + "-";
}

std::string SiblingOwner(std::string_view entry, std::string_view what) {
  const std::string tail = "." + std::string(what) + "-";
  // The least length is a dot, one character of name, the tail and the suffix. For "staging" the
  // tail has 9 characters, so 2 + 9 + 6 = 17. Shorter entries must stop here, or the subtraction
  // below could wrap around.
  if (entry.size() < 2 + tail.size() + kRandomSuffix || entry.front() != '.') return {};
  // Counting from the end lets names hold dots: ".fmt.staging-a1B2c3" has 19 characters, so at is
  // 19 - 6 - 9 = 4 and the name is the 3 characters from index 1.
  const size_t at = entry.size() - kRandomSuffix - tail.size();
  if (entry.substr(at, tail.size()) != tail) return {};
  return std::string(entry.substr(1, at - 1));
}

Result<std::string> ReserveSibling(const std::string& dir, std::string_view name, std::string_view what) {
  std::string path = filepath::Join(dir, SiblingPrefix(name, what) + std::string(kRandomSuffix, 'X'));
  const int fd = mkstemp(path.data());
  if (fd < 0) return Fail(PathError("mkstemp", path, errno));
  Error closed = close(fd) == 0 ? Error() : PathError("close", path, errno);
  // Tried even when close failed, so the placeholder is not left behind. It has to go because a
  // no-replace rename onto this path would find the name taken.
  Error removed = unlink(path.c_str()) == 0 ? Error() : PathError("remove", path, errno);
  if (Error err = Join({closed, removed})) return Fail(err);
  return path;
}

Error SyncTree(const std::string& path, bool files) {
  return syncWalk(path, files, 0);
}

Error RenameNoReplaceDurable(const std::string& from, const std::string& to) {
  return renameWith(from, to, RENAME_NOREPLACE);
}

Error ExchangeDurable(const std::string& a, const std::string& b) {
  return renameWith(a, b, RENAME_EXCHANGE);
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return PathError("remove", path, ec.value());
  return {};
}

Error RemoveTreeAtomically(const std::string& path, std::string_view name, std::string_view what) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : PathError("lstat", path, errno);
  const std::string aside = TRY(ReserveSibling(filepath::Dir(path), name, what));
  // From here on path is gone; if the deletion fails, what is left stands under the hidden name.
  TRY(RenameNoReplaceDurable(path, aside));
  return RemoveTree(aside);
}

Result<struct stat> LstatIdentity(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

namespace {

Result<File> lockFileAt(const std::string& path, int op) {
  int fd;
  do fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  File lock(fd, path);
  int rc;
  do rc = flock(fd, op);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  // A lock held elsewhere is an outcome, not an error: the Result succeeds with an invalid File,
  // so callers must check both.
  if (errno == EWOULDBLOCK) return File();
  return Fail(PathError("flock", path, errno));
}

}  // namespace

Result<File> TryLockFile(const std::string& path) { return lockFileAt(path, LOCK_EX | LOCK_NB); }

Result<File> LockFile(const std::string& path) { return lockFileAt(path, LOCK_EX); }

}  // namespace kestrune::fileutil
