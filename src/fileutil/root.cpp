#include "fileutil/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil {
namespace {

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};

const Error kErrPathEscapes = Error::New("path escapes from parent");

Error EscapeError(std::string_view op, std::string_view name) {
  return Errorf("%s %s: %w", op, name, kErrPathEscapes);
}

std::vector<std::string> Elements(const std::string& clean) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    std::string elem = clean.substr(start, slash - start);
    if (!elem.empty() && elem != ".") out.push_back(std::move(elem));
    start = slash + 1;
  }
  return out;
}

int Openat2(int dirfd, const std::string& name, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  int tries = 0;
  // EAGAIN reports a rename race the kernel could not rule out; it asks for a retry.
  do {
    fd = syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 16)));
  return static_cast<int>(fd);
}

// The walk: each directory element opened with O_NOFOLLOW below the one before.
int WalkOpen(int dirfd, const std::string& name, int flags, mode_t mode) {
  std::vector<std::string> elems = Elements(name);
  int cur = dirfd;
  auto close_cur = [&] {
    if (cur != dirfd) ::close(cur);
  };
  if (elems.empty()) {
    int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
    return fd;
  }
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    if (elems[i] == "..") {
      close_cur();
      errno = EXDEV;
      return -1;
    }
    int next = ::openat(cur, elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    close_cur();
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
  }
  if (elems.back() == "..") {
    close_cur();
    errno = EXDEV;
    return -1;
  }
  int fd = ::openat(cur, elems.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int saved = errno;
  close_cur();
  errno = saved;
  return fd;
}

}  // namespace

bool IsLocal(std::string_view name) {
  // The kernel reads a name only up to a NUL byte, so "..\0x" would be taken as "..".
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  std::string clean = filepath::Clean(name);
  return !(clean == ".." || clean.starts_with("../"));
}

namespace detail {

void ForceNoOpenat2ForTest(bool force) {
  g_force_walk.store(force);
}

Result<int> OpenBeneath(int dirfd, const std::string& name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!g_force_walk.load() && !g_no_openat2.load()) {
    int fd = Openat2(dirfd, name, flags, mode);
    if (fd >= 0) return fd;
    // Seccomp filters of container runtimes answer unknown calls with ENOSYS or EPERM.
    if (errno != ENOSYS && errno != EPERM) return Fail(ErrnoError(errno));
    if (errno == ENOSYS) g_no_openat2.store(true);
  }
  int fd = WalkOpen(dirfd, name, flags, mode);
  if (fd < 0) return Fail(ErrnoError(errno));
  return fd;
}

}  // namespace detail

Result<Root> Root::Open(const std::string& dir) {
  auto f = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return Fail(f.error());
  return Root(std::move(*f));
}

Result<File> Root::OpenFile(std::string_view name, int flags, mode_t perm) const {
  if (!IsLocal(name)) return Fail(EscapeError("openat", name));
  std::string clean = filepath::Clean(name);
  auto opened = detail::OpenBeneath(this->fd(), clean, flags | O_NOFOLLOW, perm);
  if (!opened) return Fail(PathError("openat", name, ErrnoOf(opened.error())));
  return File(*opened, filepath::Join(Name(), clean));
}

Result<Root::Parent> Root::OpenParent(std::string_view name) const {
  if (!IsLocal(name)) return Fail(EscapeError("openat", name));
  std::string clean = filepath::Clean(name);
  std::string dir = filepath::Dir(clean);
  std::string base = filepath::Base(clean);
  if (base == ".") return Fail(EscapeError("openat", name));
  auto opened = detail::OpenBeneath(this->fd(), dir, O_RDONLY | O_DIRECTORY, 0);
  if (!opened) return Fail(PathError("openat", dir, ErrnoOf(opened.error())));
  return Parent{File(*opened, filepath::Join(Name(), dir)), base};
}

Error Root::MkdirAll(std::string_view name, mode_t perm) const {
  if (!IsLocal(name)) return EscapeError("mkdirat", name);
  std::string clean = filepath::Clean(name);
  int cur = ::dup(fd());
  if (cur < 0) return PathError("mkdirat", name, errno);
  std::string done;
  for (const std::string& elem : Elements(clean)) {
    done = done.empty() ? elem : done + "/" + elem;
    if (::mkdirat(cur, elem.c_str(), perm) != 0 && errno != EEXIST) {
      int saved = errno;
      ::close(cur);
      return PathError("mkdirat", done, saved);
    }
    int next = ::openat(cur, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(cur);
    if (next < 0) return PathError("mkdirat", done, saved == ELOOP ? ENOTDIR : saved);
    cur = next;
  }
  ::close(cur);
  return {};
}

Error Root::Rename(std::string_view old_name, std::string_view new_name) const {
  auto from = OpenParent(old_name);
  if (!from) return from.error();
  auto to = OpenParent(new_name);
  if (!to) return to.error();
  if (::renameat(from->dir.fd(), from->base.c_str(), to->dir.fd(), to->base.c_str()) != 0) {
    return LinkError("renameat", old_name, new_name, errno);
  }
  return {};
}

Error Root::Remove(std::string_view name) const {
  auto parent = OpenParent(name);
  if (!parent) return parent.error();
  if (::unlinkat(parent->dir.fd(), parent->base.c_str(), 0) == 0) return {};
  int err = errno;
  if (::unlinkat(parent->dir.fd(), parent->base.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTDIR) err = errno;  // as RemovePath: a directory that is not empty
  return PathError("unlinkat", name, err);
}

}  // namespace kestrune::fileutil
