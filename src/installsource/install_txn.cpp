#include "installsource/install_txn.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/filepath.h"
#include "config/lock.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "fileutil/strict_write.h"
#include "installsource/install_fs.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::installsource {
namespace {

constexpr size_t kRandomSuffix = 6;  // what mkstemp and mkdtemp put in place of "XXXXXX"

std::function<Error(std::string_view)>& stepHook() {
  static std::function<Error(std::string_view)> hook;
  return hook;
}

std::string lockPath(const std::string& dir, std::string_view name) {
  return filepath::Join(dir, "." + std::string(name));
}

Error syncPath(const std::string& path, bool dir) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
  if (fd < 0) return fileutil::PathError("open", path, errno);
  const int rc = fsync(fd);
  const int saved = errno;
  close(fd);
  if (rc != 0) return fileutil::PathError("fsync", path, saved);
  return {};
}

Error syncWalk(const std::string& path, int depth) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fileutil::PathError("lstat", path, errno);
  if (S_ISREG(st.st_mode)) return syncPath(path, false);
  if (!S_ISDIR(st.st_mode)) return {};
  // The bounded copy never makes trees deeper than this.
  if (depth > 80) return Error::New("install tree too deep to flush: " + path);
  auto entries = pathaudit::ReadDir(path);
  if (!entries) return entries.error();
  for (const pathaudit::DirEntry& e : *entries) TRY(syncWalk(filepath::Join(path, e.name), depth + 1));
  return syncPath(path, true);
}

}  // namespace

namespace detail {

void setInstallStepHook(std::function<Error(std::string_view step)> hook) {
  stepHook() = std::move(hook);
}

Error installStep(std::string_view step) {
  return stepHook() ? stepHook()(step) : Error();
}

}  // namespace detail

std::string siblingPrefix(std::string_view name, std::string_view what) {
  return "." + std::string(name) + "." + std::string(what) + "-";
}

std::string leftoverOwner(std::string_view entry, std::string_view what) {
  const std::string tail = "." + std::string(what) + "-";
  if (entry.size() < 1 + 1 + tail.size() + kRandomSuffix || entry.front() != '.') return {};
  const size_t at = entry.size() - kRandomSuffix - tail.size();
  if (entry.substr(at, tail.size()) != tail) return {};
  return std::string(entry.substr(1, at - 1));
}

Result<std::string> makeStagingDir(const std::string& dir, std::string_view name, std::string_view what) {
  std::string path = filepath::Join(dir, siblingPrefix(name, what) + std::string(kRandomSuffix, 'X'));
  if (mkdtemp(path.data()) == nullptr) return Fail(fileutil::PathError("mkdtemp", path, errno));
  return path;
}

Result<std::string> reserveSibling(const std::string& dir, std::string_view name, std::string_view what) {
  std::string path = filepath::Join(dir, siblingPrefix(name, what) + std::string(kRandomSuffix, 'X'));
  const int fd = mkstemp(path.data());
  if (fd < 0) return Fail(fileutil::PathError("mkstemp", path, errno));
  Error closed = close(fd) == 0 ? Error() : fileutil::PathError("close", path, errno);
  Error removed = unlink(path.c_str()) == 0 ? Error() : fileutil::PathError("remove", path, errno);
  if (Error err = Join({closed, removed})) return Fail(err);
  return path;
}

Error syncTree(const std::string& path) {
  return syncWalk(path, 0);
}

Error moveIntoPlace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fileutil::PathError("rename", from, errno);
  return fileutil::SyncDirStrict(filepath::Dir(to));
}

Error removeAtomically(const std::string& path, std::string_view name) {
  if (!TRY(occupied(path))) return {};
  const std::string dir = filepath::Dir(path);
  const std::string aside = TRY(reserveSibling(dir, name, kRemoving));
  TRY(detail::installStep("remove-rename"));
  TRY(moveIntoPlace(path, aside));
  TRY(detail::installStep("remove-tree"));
  return removeTree(aside);
}

Error sweepNameLeftovers(const std::string& dir, std::string_view name) {
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) return fileutil::IsNotExist(entries.error()) ? Error() : entries.error();
  for (const pathaudit::DirEntry& e : *entries) {
    for (std::string_view what : {kStaging, kRemoving}) {
      if (leftoverOwner(e.name, what) == name) TRY(removeTree(filepath::Join(dir, e.name)));
    }
  }
  return {};
}

Error withNameLock(const std::string& dir, std::string_view name, const std::function<Error()>& fn) {
  return config::WithFileWriteLock(lockPath(dir, name), fn);
}

Result<bool> tryWithNameLock(const std::string& dir, std::string_view name,
                             const std::function<Error()>& fn) {
  // The same file the waiting lock takes, so the two exclude each other.
  const std::string path = lockPath(dir, name) + std::string(config::kConfigLockSuffix);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(fileutil::PathError("open", path, errno));
  fileutil::File lock(fd, path);
  int rc;
  do rc = flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return false;
    return Fail(fileutil::PathError("flock", path, errno));
  }
  TRY(fn());
  return true;
}

Result<std::vector<std::string>> namesWithLeftovers(const std::string& dir,
                                                    const std::vector<std::string_view>& whats,
                                                    std::string_view extra) {
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) {
    if (fileutil::IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::set<std::string> names;
  for (const pathaudit::DirEntry& e : *entries) {
    for (std::string_view what : whats) {
      if (std::string owner = leftoverOwner(e.name, what); !owner.empty()) names.insert(owner);
    }
    if (!extra.empty() && e.name.size() > 1 + extra.size() && e.name.front() == '.' &&
        e.name.ends_with(extra))
      names.insert(e.name.substr(1, e.name.size() - 1 - extra.size()));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace kestrune::installsource
