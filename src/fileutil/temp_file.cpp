#include "fileutil/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil::detail {
namespace {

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

// Removes name when it is a dead writer's leftover: a regular file that nobody
// holds locked and that is still the file at the name once the lock is taken.
// True when the name was freed.
bool RemoveIfStale(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool removed = false;
  struct stat held {
  }, now{};
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, now)) {
    removed = ::unlinkat(dirfd, name.c_str(), 0) == 0;
  }
  ::close(fd);
  return removed;
}

enum class Outcome { kCreated, kTaken, kFailed, kUnsupported };

// O_TMPFILE: locked first, then linked at name.
Outcome CreateUnnamedThenLink(int dirfd, const std::string& name, const std::string& display, mode_t mode,
                              File* out, Error* err) {
  int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)
      return Outcome::kUnsupported;
    *err = PathError("open", display, errno);
    return Outcome::kFailed;
  }
  File file(fd, display);
  if (LockFd(fd) != 0) {
    *err = PathError("flock", display, errno);
    return Outcome::kFailed;
  }
  int link_err = 0;
  if (LinkTmpfile(fd, dirfd, name, &link_err)) {
    *out = std::move(file);
    return Outcome::kCreated;
  }
  if (link_err == EEXIST) return Outcome::kTaken;
  if (g_tmpfile_state.load() == 1 && link_err != EPERM && link_err != ENOENT) {
    *err = PathError("open", display, link_err);
    return Outcome::kFailed;
  }
  return Outcome::kUnsupported;
}

// File systems without O_TMPFILE: the name is made, then locked. A sweeper may take
// the lock first and unlink the new name; the name is then free again.
Outcome CreateNamedThenLock(int dirfd, const std::string& name, const std::string& display, mode_t mode,
                            File* out, Error* err) {
  int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return Outcome::kTaken;
    *err = PathError("open", display, errno);
    return Outcome::kFailed;
  }
  File file(fd, display);
  if (LockFd(fd) != 0) {
    *err = PathError("flock", display, errno);
    ::unlinkat(dirfd, name.c_str(), 0);
    return Outcome::kFailed;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return Outcome::kTaken;  // swept meanwhile; retried
  *out = std::move(file);
  return Outcome::kCreated;
}

Outcome CreateAt(int dirfd, const std::string& name, const std::string& display, mode_t mode, File* out,
                 Error* err) {
  if (g_tmpfile_state.load() != 2) {
    Outcome o = CreateUnnamedThenLink(dirfd, name, display, mode, out, err);
    if (o != Outcome::kUnsupported) {
      if (o == Outcome::kCreated) g_tmpfile_state.store(1);
      return o;
    }
    g_tmpfile_state.store(2);
  }
  return CreateNamedThenLock(dirfd, name, display, mode, out, err);
}

}  // namespace

TempNames::TempNames(std::string prefix, std::string suffix, std::string_view target)
    : prefix_(std::move(prefix)), suffix_(std::move(suffix)) {
  std::string key = "kestrune temporary\n" + prefix_ + "\n" + suffix_ + "\n" + std::string(target);
  stem_ = Sha256Hex(key).substr(0, 30);
}

// Every write and every start's sweep names all kTempSlots slots: the name is put
// together in one allocation, without a formatter.
std::string TempNames::Slot(int slot) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(prefix_.size() + stem_.size() + 2 + suffix_.size());
  name.append(prefix_).append(stem_);
  name.push_back(kHex[(slot >> 4) & 0xf]);
  name.push_back(kHex[slot & 0xf]);
  name.append(suffix_);
  return name;
}

TempNames StrictTempNames(std::string_view base) {
  return TempNames(std::string(base) + ".tmp-", "", "");
}

TempNames AtomicTempNames(std::string_view base) {
  return TempNames(".atomic-", ".tmp", base);
}

CreateTempResult CreateLockedTemp(int dirfd, std::string_view display_dir, const TempNames& names,
                                  mode_t mode, const SlotNameSource& slot_names) {
  CreateTempResult out;
  for (int slot = 0; slot < kTempSlots; ++slot) {
    const std::string name = slot_names ? slot_names(slot) : names.Slot(slot);
    const std::string display = filepath::Join(display_dir, name);
    // A slot is tried again once it was freed of a leftover (or lost to a sweeper).
    for (int attempt = 0; attempt < 2; ++attempt) {
      File file;
      Outcome o = CreateAt(dirfd, name, display, mode, &file, &out.err);
      if (o == Outcome::kFailed) return out;
      if (o == Outcome::kCreated) {
        // A second descriptor keeps the lock for as long as the temporary file lives.
        int lock = ::dup(file.fd());
        if (lock < 0) {
          int saved = errno;
          ::unlinkat(dirfd, name.c_str(), 0);
          out.err = PathError("dup", display, saved);
          return out;
        }
        out.temp = LockedTemp(std::move(file), File(lock, display), name);
        return out;
      }
      if (!RemoveIfStale(dirfd, name)) break;
    }
  }
  out.exhausted = true;
  return out;
}

void SweepStaleTemps(int dirfd, const TempNames& names) {
  for (int slot = 0; slot < kTempSlots; ++slot) (void)RemoveIfStale(dirfd, names.Slot(slot));
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The slot that the 32 hex digits of a temporary name end in (30 of a hash, 2 of the
// slot), or -1 when they are not such digits or the slot is out of range.
int SlotOf(std::string_view hex) {
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) { return HexDigit(c) >= 0; })) {
    return -1;
  }
  int slot = HexDigit(hex[30]) * 16 + HexDigit(hex[31]);
  return slot < kTempSlots ? slot : -1;
}

}  // namespace

bool IsTempSlotName(std::string_view name) {
  constexpr std::string_view kAtomicPrefix = ".atomic-", kAtomicSuffix = ".tmp", kStrictMark = ".tmp-";
  if (name.starts_with(kAtomicPrefix) && name.ends_with(kAtomicSuffix) &&
      name.size() == kAtomicPrefix.size() + 32 + kAtomicSuffix.size()) {
    return SlotOf(name.substr(kAtomicPrefix.size(), 32)) >= 0;
  }
  // The strict form names its base, so its hash can be checked too.
  if (name.size() <= kStrictMark.size() + 32) return false;
  std::string_view base = name.substr(0, name.size() - kStrictMark.size() - 32);
  int slot = SlotOf(name.substr(name.size() - 32));
  return slot >= 0 && StrictTempNames(base).Slot(slot) == name;
}

void SweepStaleTempsByName(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (IsTempSlotName(e->d_name)) names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) (void)RemoveIfStale(::dirfd(d), name);
  ::closedir(d);
}

bool RemoveStaleTemp(int dirfd, const std::string& name) {
  return RemoveIfStale(dirfd, name);
}

void SweepStaleTempsIn(const std::string& dir, const TempNames& names) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  SweepStaleTemps(fd, names);
  ::close(fd);
}

}  // namespace kestrune::fileutil::detail
