#include "autoresearch/store_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "base/filepath.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/program_folder.h"
#include "fileutil/root_strict.h"

namespace kestrune::autoresearch::detail {
namespace {

constexpr std::array<std::string_view, 2> kStorePath = {".kestrune", "autoresearch"};

const Error kErrStoreMoved = Error::New("store directory changed while it was opened");

// The failure of one call on rel, in Go's "<op> <rel>: <errno text>" form where the
// cause carries an errno; other causes are kept as they are.
Error RelError(std::string_view op, std::string_view rel, const Error& err) {
  int errno_value = fileutil::ErrnoOf(err);
  if (errno_value == 0) return err;
  return fileutil::PathError(op, rel, errno_value);
}

// Walks from the workspace to the store directory without following a link on the
// way, making missing directories when asked; the status of the store directory.
Result<struct stat> WalkToStore(const std::string& workspace_root, bool make) {
  auto cur = TRY(fileutil::File::Open(workspace_root, O_RDONLY | O_DIRECTORY));
  std::string done = workspace_root;
  for (std::string_view elem : kStorePath) {
    done = filepath::Join(done, elem);
    std::string name(elem);
    if (make && ::mkdirat(cur.fd(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fileutil::PathError("mkdir", done, errno));
    }
    int fd = ::openat(cur.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(fileutil::PathError("open", done, errno == ELOOP ? ENOTDIR : errno));
    cur = fileutil::File(fd, done);
    // The research state stays out of the project's commits.
    if (make && elem == fileutil::kProgramFolder) TRY(fileutil::EnsureProgramFolderIgnore(cur));
  }
  return cur.Stat();
}

}  // namespace

Error StoreDir::Make(const std::string& workspace_root) {
  TRY(fileutil::MkdirAllPath(workspace_root, 0755));
  auto walked = WalkToStore(workspace_root, true);
  return ErrorOf(walked);
}

Result<StoreDir> StoreDir::Open(const std::string& workspace_root) {
  struct stat walked = TRY(WalkToStore(workspace_root, false));
  std::string path = workspace_root;
  for (std::string_view elem : kStorePath) path = filepath::Join(path, elem);
  auto root = TRY(fileutil::Root::Open(path));
  // The root was opened by its path; it must be the directory the walk found.
  struct stat opened {};
  if (::fstat(root.fd(), &opened) != 0) return Fail(fileutil::PathError("stat", path, errno));
  if (!fileutil::SameFile(walked, opened)) return Fail(Errorf("open %s: %w", path, kErrStoreMoved));
  return StoreDir(std::move(root));
}

Result<fileutil::Root::Parent> StoreDir::Parent(std::string_view op, std::string_view rel) const {
  auto parent = root_.OpenParent(rel);
  if (!parent) return Fail(RelError(op, rel, parent.error()));
  return parent;
}

Result<struct stat> StoreDir::Lstat(std::string_view rel) const {
  auto parent = TRY(Parent("statat", rel));
  struct stat st {};
  if (::fstatat(parent.dir.fd(), parent.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(fileutil::PathError("statat", rel, errno));
  }
  return st;
}

Result<struct stat> StoreDir::Stat(std::string_view rel) const {
  struct stat st = TRY(Lstat(rel));
  if (S_ISLNK(st.st_mode)) return Fail(fileutil::PathError("statat", rel, ELOOP));
  return st;
}

Error StoreDir::Mkdir(std::string_view rel, mode_t perm) const {
  auto parent = TRY(Parent("mkdirat", rel));
  if (::mkdirat(parent.dir.fd(), parent.base.c_str(), perm) != 0) {
    return fileutil::PathError("mkdirat", rel, errno);
  }
  return {};
}

Error StoreDir::MkdirAll(std::string_view rel, mode_t perm) const {
  if (Error err = root_.MkdirAll(rel, perm)) return RelError("mkdirat", rel, err);
  return {};
}

Result<fileutil::File> StoreDir::OpenFile(std::string_view rel, int flags, mode_t perm) const {
  auto file = root_.OpenFile(rel, flags, perm);
  if (!file) return Fail(RelError("openat", rel, file.error()));
  return file;
}

Result<std::string> StoreDir::ReadFile(std::string_view rel) const {
  // Non-blocking, so a FIFO planted at the name reads as empty instead of hanging.
  auto file = TRY(OpenFile(rel, O_RDONLY | O_NONBLOCK));
  auto bytes = file.ReadAll();
  if (!bytes) return Fail(RelError("read", rel, bytes.error()));
  return bytes;
}

Error StoreDir::WriteFileAtomic(std::string_view rel, std::string_view data, mode_t perm) const {
  return fileutil::AtomicWriteFileRootStrict(&root_, rel, data, perm).err;
}

}  // namespace kestrune::autoresearch::detail
