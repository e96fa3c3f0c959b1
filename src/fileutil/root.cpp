#include "fileutil/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <cerrno>
#include <vector>

#include "base/filepath.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil {
namespace {

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};

// A cause of OpenBeneath with its own text over the errno it stands for.
Error CauseOver(const Error& sentinel, int errno_value) {
  return Error::Wrap(sentinel.Text(), {sentinel, ErrnoError(errno_value)});
}

// "<op> <name>: <cause>", carrying the cause's errno as PathError does.
Error OpError(std::string_view op, std::string_view name, const Error& cause) {
  std::string text;
  text.append(op).append(" ").append(name).append(": ").append(cause.Text());
  return Error::WithDetail(std::move(text),
                           filepath::FileError{std::string(op), std::string(name), ErrnoOf(cause)}, {cause});
}

// A name refused before any call, framed as the kernel's refusal of it is.
Error EscapeError(std::string_view op, std::string_view name) {
  return OpError(op, name, kErrPathEscapes);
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

int Openat2(int dirfd, const std::string& name, int flags, mode_t mode, RootLinks links) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == RootLinks::kRefuse) how.resolve |= RESOLVE_NO_SYMLINKS;
  long fd;
  int tries = 0;
  // EAGAIN reports a rename race the kernel could not rule out; it asks for a retry.
  do {
    fd = syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 16)));
  return static_cast<int>(fd);
}

// Why the walk could not open elem below dir: a link there is refused, and where
// the root would follow it, the error says that only the kernel's lack of openat2
// stands in the way.
Error WalkError(int dir, const std::string& elem, int err, bool link_refused_by_caller, RootLinks links) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode) && !link_refused_by_caller && links == RootLinks::kFollowInside) {
    return CauseOver(kErrLinkNeedsOpenat2, ELOOP);
  }
  if (err == ENOTDIR && S_ISLNK(st.st_mode)) err = ELOOP;
  return ErrnoError(err);
}

// The walk: each directory element opened with O_NOFOLLOW below the one before.
Result<int> WalkOpen(int dirfd, const std::string& name, int flags, mode_t mode, RootLinks links) {
  std::vector<std::string> elems = Elements(name);
  if (elems.empty()) {
    int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(ErrnoError(errno));
    return fd;
  }
  int cur = dirfd;
  auto close_cur = [&] {
    if (cur != dirfd) ::close(cur);
  };
  for (size_t i = 0; i < elems.size(); ++i) {
    const bool last = i + 1 == elems.size();
    if (elems[i] == "..") {
      close_cur();
      return Fail(CauseOver(kErrPathEscapes, EXDEV));
    }
    int next = last ? ::openat(cur, elems[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                    : ::openat(cur, elems[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      Error err = WalkError(cur, elems[i], errno, last && (flags & O_NOFOLLOW) != 0, links);
      close_cur();
      return Fail(err);
    }
    close_cur();
    cur = next;
  }
  return cur;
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

Result<int> OpenBeneath(int dirfd, const std::string& name, int flags, mode_t mode, RootLinks links) {
  flags |= O_CLOEXEC;
  if (!g_force_walk.load() && !g_no_openat2.load()) {
    int fd = Openat2(dirfd, name, flags, mode, links);
    if (fd >= 0) return fd;
    if (errno == EXDEV) return Fail(CauseOver(kErrPathEscapes, EXDEV));
    // Seccomp filters of container runtimes answer unknown calls with ENOSYS or EPERM.
    if (errno != ENOSYS && errno != EPERM) return Fail(ErrnoError(errno));
    if (errno == ENOSYS) g_no_openat2.store(true);
  }
  return WalkOpen(dirfd, name, flags, mode, links);
}

}  // namespace detail

Result<Root> Root::Open(const std::string& dir, RootLinks links) {
  auto f = File::Open(dir, O_RDONLY | O_DIRECTORY);
  if (!f) return Fail(f.error());
  return Root(std::move(*f), links);
}

Result<File> Root::OpenFile(std::string_view name, int flags, mode_t perm) const {
  if (!IsLocal(name)) return Fail(EscapeError("openat", name));
  std::string clean = filepath::Clean(name);
  auto opened = detail::OpenBeneath(this->fd(), clean, flags | O_NOFOLLOW, perm, links_);
  if (!opened) return Fail(OpError("openat", name, opened.error()));
  return File(*opened, filepath::Join(Name(), clean));
}

Result<File> Root::OpenDir(std::string_view name) const {
  if (!IsLocal(name)) return Fail(EscapeError("openat", name));
  std::string clean = filepath::Clean(name);
  auto opened = detail::OpenBeneath(this->fd(), clean, O_RDONLY | O_DIRECTORY, 0, links_);
  if (!opened) return Fail(OpError("openat", clean, opened.error()));
  return File(*opened, filepath::Join(Name(), clean));
}

Result<Root::Parent> Root::OpenParent(std::string_view name) const {
  if (!IsLocal(name)) return Fail(EscapeError("openat", name));
  std::string clean = filepath::Clean(name);
  std::string base = filepath::Base(clean);
  if (base == ".") return Fail(EscapeError("openat", name));
  auto dir = OpenDir(filepath::Dir(clean));
  if (!dir) return Fail(dir.error());
  return Parent{std::move(*dir), base};
}

// Each prefix of name is resolved from the root again, so a link on the way is
// followed (or refused) exactly as an open of the full name would treat it.
Error Root::MkdirAll(std::string_view name, mode_t perm) const {
  if (!IsLocal(name)) return EscapeError("mkdirat", name);
  std::string clean = filepath::Clean(name);
  int parent = ::dup(fd());
  if (parent < 0) return PathError("mkdirat", name, errno);
  File parent_dir(parent, Name());
  std::string done;
  for (const std::string& elem : Elements(clean)) {
    done = done.empty() ? elem : done + "/" + elem;
    auto opened = detail::OpenBeneath(fd(), done, O_RDONLY | O_DIRECTORY, 0, links_);
    if (!opened && ErrnoOf(opened.error()) == ENOENT) {
      if (::mkdirat(parent_dir.fd(), elem.c_str(), perm) != 0 && errno != EEXIST) {
        return PathError("mkdirat", done, errno);
      }
      opened = detail::OpenBeneath(fd(), done, O_RDONLY | O_DIRECTORY, 0, links_);
    }
    if (!opened) return OpError("mkdirat", done, opened.error());
    parent_dir = File(*opened, filepath::Join(Name(), done));
  }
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

namespace {

// Removes base in dirfd and, when it is a directory (never through a link), its tree.
int RootRemoveTreeAt(int dirfd, const char* base) {
  struct stat st{};
  if (::fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, base, 0) == 0 || errno == ENOENT ? 0 : errno;
  int fd = ::openat(dirfd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) {
    if ((err = RootRemoveTreeAt(::dirfd(dir), n.c_str())) != 0) break;
  }
  ::closedir(dir);
  if (err != 0) return err;
  return ::unlinkat(dirfd, base, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

Error Root::RemoveAll(std::string_view name) const {
  auto parent = OpenParent(name);
  if (!parent) {
    if (ErrnoOf(parent.error()) == ENOENT) return {};
    return parent.error();
  }
  if (int err = RootRemoveTreeAt(parent->dir.fd(), parent->base.c_str()); err != 0) {
    return PathError("unlinkat", name, err);
  }
  return {};
}

}  // namespace kestrune::fileutil
