#include "config/workspace_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "config/roots.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config::detail {
namespace {

thread_local WorkspaceDirScope* current_scope = nullptr;

// The rest of a regular file whose size st gave: read straight into the result. A
// read that falls short of what was asked, having brought exactly the size st gave,
// found the end: no further read is needed to learn it. Any other short read (the
// file changed size meanwhile) reads on to the end.
Result<std::string> readRest(fileutil::File& file, const struct stat& st) {
  std::string out;
  const size_t size_seen = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  size_t room = size_seen + 1;
  for (;;) {
    if (out.capacity() - out.size() < room) out.reserve(out.size() + room);
    Error failed;
    bool ended = false;
    out.resize_and_overwrite(out.size() + room, [&](char* data, size_t size) {
      const size_t have = size - room;
      auto got = file.Read(data + have, room);
      if (!got) failed = got.error();
      ended = !got || *got == 0 || (*got < room && have + *got == size_seen);
      return have + (got ? *got : 0);
    });
    if (failed) return Fail(failed);
    if (ended) return out;
    room = std::max<size_t>(out.size(), 4096);
  }
}

}  // namespace

WorkspaceDirScope::WorkspaceDirScope(std::string dir) : dir_(std::move(dir)), outer_(current_scope) {
  current_scope = this;
}

WorkspaceDirScope::~WorkspaceDirScope() {
  current_scope = outer_;
}

WorkspaceDirScope* WorkspaceDirScope::Current() {
  return current_scope;
}

Result<const fileutil::Root*> WorkspaceDirScope::RootFor(const std::string& dir) {
  if (dir != dir_) return nullptr;
  if (!root_) root_ = TRY(fileutil::Root::Open(dir_));
  return &*root_;
}

Result<std::string> readWorkspaceFile(const std::string& path) {
  const std::string name = filepath::Base(path);
  if (!fileutil::IsLocal(name)) return Fail(Errorf("not a file name: %q", path));
  const std::string dir = filepath::Dir(path);
  const fileutil::Root* shared = nullptr;
  if (WorkspaceDirScope* scope = WorkspaceDirScope::Current()) shared = TRY(scope->RootFor(dir));
  std::optional<fileutil::Root> own;
  if (shared == nullptr) own = TRY(fileutil::Root::Open(dir));
  const fileutil::Root& root = shared != nullptr ? *shared : *own;
  // A link that stays inside the workspace is followed where the kernel can keep it
  // there; O_NONBLOCK, so that a FIFO in the file's place cannot stall the load (it
  // is refused below).
  Result<int> fd = fileutil::detail::OpenBeneath(root.fd(), name, O_RDONLY | O_NONBLOCK, 0,
                                                 fileutil::RootLinks::kFollowInside);
  if (!fd) {
    if (fd.error().Is(fileutil::kErrPathEscapes) || fileutil::ErrnoOf(fd.error()) == ELOOP) {
      return Fail(Errorf(
          "a link that leads out of the workspace, or that this system cannot keep inside it; a workspace's "
          "own settings are never read through one: %w",
          fd.error()));
    }
    return Fail(fileutil::PathError("open", path, fileutil::ErrnoOf(fd.error())));
  }
  fileutil::File file(*fd, path);
  Result<struct stat> st = file.Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(Error::New("not a regular file"));
  return readRest(file, *st);
}

Result<std::string> readSettingsFile(const std::string& path) {
  return readSettingsFile(path, isUserConfigPath(path));
}

Result<std::string> readSettingsFile(const std::string& path, bool user) {
  return user ? pathaudit::ReadFile(path) : readWorkspaceFile(path);
}

}  // namespace kestrune::config::detail
