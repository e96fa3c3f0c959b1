// The moves of the session trash: renames, and a copy that keeps links, file modes and
// folder modes where a rename cannot cross file systems. Every step goes through the
// replaceable SessionMoveOps, so tests can make any one of them fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/filepath.h"
#include "base/format.h"
#include "desktop/sessions/session_trash.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

// Guards the slot below. A std::mutex is not recursive, so it must not be held while an operation
// runs: a rename that fails with EXDEV leads into CopyAndRemove, which locks it again.
std::mutex& SessionMoveOpsMu() {
  static std::mutex mu;
  return mu;
}

// The first call fills the slot with the system's operations. Callers hold SessionMoveOpsMu for as
// long as they use the reference.
SessionMoveOps& SessionMoveOpsSlot() {
  static SessionMoveOps ops = DefaultSessionMoveOps();
  return ops;
}

// Hands out a copy, so the mutex is free again before a rename or copy starts, and a swap made
// meanwhile does not change the operations already fetched.
SessionMoveOps CurrentSessionMoveOps() {
  std::lock_guard lock(SessionMoveOpsMu());
  return SessionMoveOpsSlot();
}

int SessionMoveRename(const std::string& source, const std::string& target) {
  return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

Error SessionMoveRemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A path that is already gone counts as removed, so a clean-up can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) return fileutil::PathError("remove", path, ec.value());
  return {};
}

}  // namespace

SessionMoveOps DefaultSessionMoveOps() {
  return SessionMoveOps{SessionMoveRename, CopyPath, SessionMoveRemoveAll};
}

ScopedSessionMoveOps::ScopedSessionMoveOps(SessionMoveOps ops) {
  std::lock_guard lock(SessionMoveOpsMu());
  saved_ = std::move(SessionMoveOpsSlot());
  SessionMoveOpsSlot() = std::move(ops);
}

// Puts back what the constructor took out, so nested scopes must end in the reverse order of their
// start.
ScopedSessionMoveOps::~ScopedSessionMoveOps() {
  std::lock_guard lock(SessionMoveOpsMu());
  SessionMoveOpsSlot() = std::move(saved_);
}

Error MovePathIfExists(const std::string& source, const std::string& target) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling link is moved and not taken for a missing source.
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fileutil::PathError("lstat", source, errno);
  }
  // rename creates no folders; without the parents it would fail with ENOENT.
  TRY(fileutil::MkdirAllPath(filepath::Dir(target), 0755));
  SessionMoveOps ops = CurrentSessionMoveOps();
  int err = ops.rename(source, target);
  if (err == 0) return {};
  // Only a move to another file system is copied; a busy target stays an error.
  if (err == EXDEV) return CopyAndRemove(source, target);
  return fileutil::LinkError("rename", source, target, err);
}

Error CopyAndRemove(const std::string& source, const std::string& target) {
  SessionMoveOps ops = CurrentSessionMoveOps();
  // A failed copy returns here, before the removal, so the source is still complete.
  TRY(ops.copy(source, target));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ops.remove_all(source);
}

Error CopyPath(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fileutil::PathError("lstat", source, errno);
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 & 07777 is 0644.
  unsigned bits = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) return CopySymlink(source, target);
  if (S_ISDIR(st.st_mode)) return CopyDir(source, target, bits);
  if (S_ISREG(st.st_mode)) return CopyFile(source, target, bits);
  return Errorf("unsupported file type in rename fallback: %s", source);
}

Error CopyDir(const std::string& source, const std::string& target, unsigned bits) {
  TRY(fileutil::MkdirAllPath(target, bits));
  // MkdirAll leaves an existing folder's mode and the umask trims a new one.
  if (::chmod(target.c_str(), bits) != 0) return fileutil::PathError("chmod", target, errno);
  for (const pathaudit::DirEntry& e : TRY(pathaudit::ReadDir(source)))
    TRY(CopyPath(filepath::Join(source, e.name), filepath::Join(target, e.name)));
  return {};
}

Error CopyFile(const std::string& source, const std::string& target, unsigned bits) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return fileutil::PathError("open", source, errno);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, bits);
  if (out < 0) {
    // Built before the close below, which may overwrite errno.
    Error err = fileutil::PathError("open", target, errno);
    ::close(in);
    return err;
  }
  Error copy_err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = fileutil::PathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // write may take less than it was given: of 65536 bytes it may accept 40000, and the next turn
    // then sends the other 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = fileutil::PathError("write", target, errno);
        break;
      }
      off += w;
    }
    // The break on a write failure leaves only the inner loop; this one ends the reading too.
    if (copy_err) break;
  }
  // An existing target keeps its old mode through O_CREAT; the copy carries the source's.
  if (!copy_err && ::fchmod(out, bits) != 0) copy_err = fileutil::PathError("chmod", target, errno);
  Error close_err;
  // Some file systems report a failed write only at close, so its result counts, but an earlier
  // failure takes precedence in what is returned.
  if (::close(out) != 0) close_err = fileutil::PathError("close", target, errno);
  ::close(in);
  return copy_err ? copy_err : close_err;
}

Error CopySymlink(const std::string& source, const std::string& target) {
  std::vector<char> buf(4096);
  ssize_t n = 0;
  for (;;) {
    n = ::readlink(source.c_str(), buf.data(), buf.size());
    if (n < 0) return fileutil::PathError("readlink", source, errno);
    // readlink cuts a long text without an error, so a full buffer may mean a truncated one. With
    // 4096 bytes returned into 4096, the loop retries with 8192.
    if (static_cast<size_t>(n) < buf.size()) break;
    buf.resize(buf.size() * 2);
  }
  std::string text(buf.data(), static_cast<size_t>(n));
  if (::symlink(text.c_str(), target.c_str()) != 0) return fileutil::LinkError("symlink", text, target, errno);
  return {};
}

}  // namespace kestrune::desktop
