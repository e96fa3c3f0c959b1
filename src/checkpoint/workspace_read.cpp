// Reads of workspace files for snapshots, receipts and restores: always through a
// handle on the workspace root, never following a link out of it, and only of
// regular files (a FIFO or device is never opened for reading).
#include <fcntl.h>
#include <sys/stat.h>

#include "base/filepath.h"
#include "base/strings.h"
#include "checkpoint/store.h"
#include "checkpoint/workspace_root.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint {

Result<RootedPath> openRootedPath(std::string_view root, std::string_view path) {
  if (strings::TrimSpace(root).empty()) return Fail(Error::New("checkpoint fingerprint unavailable: workspace root is empty"));
  std::string abs = TRY(safePath(root, path));
  auto rel = filepath::Rel(filepath::Clean(root), abs);
  if (!rel || !fileutil::IsLocal(*rel)) return Fail(Errorf("checkpoint path %q escapes workspace %q", path, root));
  auto handle = fileutil::Root::Open(filepath::Clean(root));
  if (!handle) return Fail(Errorf("open checkpoint workspace root %q: %w", root, handle.error()));
  return RootedPath{std::move(*handle), std::move(*rel)};
}

Result<RootedRead> readRooted(const RootedPath& at, bool hash) {
  auto file = at.root.OpenFile(at.rel, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (!fileutil::IsNotExist(file.error())) return Fail(file.error());
    // Nothing to read: absent only when not even a dangling link is there.
    auto parent = at.root.OpenParent(at.rel);
    if (!parent) {
      if (fileutil::IsNotExist(parent.error())) return RootedRead{};
      return Fail(parent.error());
    }
    struct stat st {};
    if (fstatat(parent->dir.fd(), parent->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return RootedRead{};
      return Fail(fileutil::PathError("lstat", at.rel, errno));
    }
    return Fail(file.error());
  }
  auto st = TRY(file->Stat());
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read %s: not a regular file", at.rel));
  RootedRead read;
  read.bytes = TRY(file->ReadAll());
  if (hash) {
    read.fingerprint = fingerprintBytes(read.bytes);
  } else {
    read.fingerprint = Fingerprint{true, static_cast<int64_t>(read.bytes.size()), {}};
  }
  read.mode = static_cast<uint32_t>(st.st_mode & 0777);
  return read;
}

Result<Fingerprint> Store::fingerprintPath(std::string_view path) const {
  auto at = TRY(openRootedPath(root_, path));
  auto read = TRY(readRooted(at));
  return read.fingerprint;
}

Result<RootedRead> Store::readPath(std::string_view path, bool hash) const {
  auto at = TRY(openRootedPath(root_, path));
  return readRooted(at, hash);
}

Result<Store::Observation> Store::observePath(std::string_view path, bool hash) const {
  auto at = TRY(openRootedPath(root_, path));
  auto read = TRY(readRooted(at, hash));
  Observation obs{read.fingerprint, std::move(read.bytes), 0, read.mode};
  if (read.fingerprint.exists) obs.kind = static_cast<int>(fileutil::encoding::Detect(obs.bytes));
  return obs;
}

std::optional<int> Store::detectEncoding(std::string_view path) const {
  auto obs = observePath(path);
  if (!obs || !obs->fingerprint.exists) return std::nullopt;
  return obs->kind;
}

}  // namespace kestrune::checkpoint
