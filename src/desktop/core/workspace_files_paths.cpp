#include "desktop/core/workspace_files_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"

namespace kestrune::desktop {

namespace {

Error Outside(std::string_view abs) {
  return Errorf("open %s: %w", abs, kErrOutsideWorkspace);
}

Result<fileutil::File> OpenPathAt(int dirfd, const std::string& name, std::string_view shown) {
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(fileutil::PathError("open", shown, errno));
  return fileutil::File(fd, std::string(shown));
}

// After a failed open of rel: walks it again one element at a time to tell a path
// that is simply missing inside the workspace from one whose way leads out. A link
// that cannot be followed counts as leading out, so nothing is learnt of what lies
// outside.
Error MissingOrOutside(const fileutil::File& root, const std::string& root_real, const std::string& rel,
                       const std::string& abs, int open_errno) {
  fileutil::File dir = TRY(OpenPathAt(root.fd(), ".", abs));
  for (const std::string& part : strings::Split(rel, "/")) {
    int fd = ::openat(dir.fd(), part.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      struct stat st {};
      if (::fstatat(dir.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return Outside(abs);
      return fileutil::PathError("stat", abs, e);
    }
    fileutil::File next(fd, abs);
    std::string real = TRY(RealPathOf(next));
    if (!PathWithin(root_real, real)) return Outside(abs);
    dir = std::move(next);
  }
  // Every element opened this time: the tree changed between the two walks.
  return fileutil::PathError("open", abs, open_errno);
}

}  // namespace

Result<std::string> WorkspaceBaseFromRoot(std::string_view root) {
  std::string_view trimmed = strings::TrimSpace(root);
  if (trimmed.empty() || trimmed == ".") {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Errorf("getwd: %w", fileutil::ErrnoError(errno)));
    return filepath::Clean(buf);
  }
  auto abs = filepath::Abs(root);
  return filepath::Clean(abs ? *abs : std::string(root));
}

Result<std::string> RealPathOf(const fileutil::File& f) {
  std::string link = "/proc/self/fd/" + std::to_string(f.fd());
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return Fail(fileutil::PathError("readlink", f.Name(), errno));
  std::string real(buf, size_t(n));
  // A removed file's place is no place to judge.
  if (real.empty() || real.front() != '/' || strings::HasSuffix(real, " (deleted)"))
    return Fail(fileutil::PathError("readlink", f.Name(), ENOENT));
  return real;
}

bool PathWithin(std::string_view root, std::string_view path) {
  if (path == root) return true;
  if (root == "/") return strings::HasPrefix(path, "/");
  return strings::HasPrefix(path, root) && path.size() > root.size() && path[root.size()] == '/';
}

Result<WorkspacePath> WorkspacePathForBase(std::string_view base, std::string_view requested) {
  std::string clean_base = filepath::Clean(base);
  // A NUL byte would end the name the kernel sees before the name that was judged.
  if (requested.empty() || requested.find('\0') != std::string_view::npos) return Fail(kErrInvalidArgument);
  std::string abs =
      filepath::IsAbs(requested) ? filepath::Clean(requested) : filepath::Join(clean_base, requested);
  std::string rel = TRY(filepath::Rel(clean_base, abs));
  if (rel == ".." || strings::HasPrefix(rel, "../")) return Fail(Outside(abs));

  fileutil::File root = TRY(OpenPathAt(AT_FDCWD, clean_base, clean_base));
  std::string root_real = TRY(RealPathOf(root));
  int fd = ::openat(root.fd(), rel.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return Fail(MissingOrOutside(root, root_real, rel, abs, e));
    return Fail(fileutil::PathError("open", abs, e));
  }
  fileutil::File handle(fd, abs);
  std::string real = TRY(RealPathOf(handle));
  if (!PathWithin(root_real, real)) return Fail(Outside(abs));
  return WorkspacePath{abs, std::move(real), std::move(handle)};
}

}  // namespace kestrune::desktop
