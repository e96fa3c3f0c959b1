#include "fileutil/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "base/random.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil::detail {
namespace {

constexpr size_t kRandomHexLen = 32;

// O_TMPFILE gives the file no name until it is locked, so no observer ever sees an
// unlocked temporary name of a live writer. 0 unknown, 1 works, 2 unsupported here.
std::atomic<int> g_tmpfile_state{0};

bool LinkTmpfile(int fd, int dirfd, const std::string& name, int* err) {
  if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) {
    *err = EEXIST;
    return false;
  }
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  *err = errno;
  return false;
}

int LockFd(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Result<std::string> DefaultRandomName() {
  return RandomHex(kRandomHexLen / 2);
}

bool IsTempName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + kRandomHexLen + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), kRandomHexLen)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

CreateTempResult CreateLockedTemp(int dirfd, std::string_view display_dir, std::string_view prefix,
                                  std::string_view suffix, mode_t mode, int tries,
                                  const RandomNameSource& random) {
  CreateTempResult out;
  const RandomNameSource& source = random ? random : RandomNameSource(DefaultRandomName);
  for (int i = 0; i < tries; ++i) {
    auto rnd = source();
    if (!rnd) {
      out.random_failed = true;
      out.err = rnd.error();
      return out;
    }
    std::string name = std::string(prefix) + *rnd + std::string(suffix);
    std::string display = filepath::Join(display_dir, name);

    // The named, locked file becomes the result; a second descriptor keeps the lock
    // for as long as the temporary file lives.
    auto keep = [&](File file) -> CreateTempResult {
      int lock = ::dup(file.fd());
      if (lock < 0) {
        int saved = errno;
        ::unlinkat(dirfd, name.c_str(), 0);
        out.err = PathError("dup", display, saved);
        return std::move(out);
      }
      out.temp = LockedTemp(std::move(file), File(lock, display), name);
      return std::move(out);
    };

    if (g_tmpfile_state.load() != 2) {
      int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
      if (fd >= 0) {
        File file(fd, display);
        if (LockFd(fd) != 0) {
          out.err = PathError("flock", display, errno);
          return out;
        }
        int err = 0;
        if (LinkTmpfile(fd, dirfd, name, &err)) {
          g_tmpfile_state.store(1);
          return keep(std::move(file));
        }
        if (err == EEXIST) continue;
        if (g_tmpfile_state.load() == 1 && err != EPERM && err != ENOENT) {
          out.err = PathError("open", display, err);
          return out;
        }
        g_tmpfile_state.store(2);
      } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
        g_tmpfile_state.store(2);
      } else {
        out.err = PathError("open", display, errno);
        return out;
      }
    }

    // File systems without O_TMPFILE: create the name, then lock it. A sweeper may
    // take the lock first and unlink the new name; then the name is gone (no links)
    // and another is tried.
    int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      out.err = PathError("open", display, errno);
      return out;
    }
    File file(fd, display);
    if (LockFd(fd) != 0) {
      out.err = PathError("flock", display, errno);
      ::unlinkat(dirfd, name.c_str(), 0);
      return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      --i;  // not a name collision: the sweeper raced us
      continue;
    }
    return keep(std::move(file));
  }
  out.exhausted = true;
  return out;
}

void SweepStaleTemps(int dirfd, std::string_view prefix, std::string_view suffix) {
  int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listfd < 0) return;
  DIR* dir = ::fdopendir(listfd);
  if (dir == nullptr) {
    ::close(listfd);
    return;
  }
  std::vector<std::string> candidates;
  while (struct dirent* ent = ::readdir(dir)) {
    if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) continue;
    if (IsTempName(ent->d_name, prefix, suffix)) candidates.emplace_back(ent->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : candidates) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, now)) {
      ::unlinkat(dirfd, name.c_str(), 0);
    }
    ::close(fd);
  }
}

void SweepStaleTempsIn(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  SweepStaleTemps(fd, prefix, suffix);
  ::close(fd);
}

}  // namespace kestrune::fileutil::detail
