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

// Turns a workspace path into an open root handle plus a path local to it, then reads through that
// pair. The Store methods start with openRootedPath and end in readRootedInto, which yields one of
// three outcomes: a regular file's content, the absent state, or an error. Absence is a success
// with fingerprint.exists false, so callers must test that field before using the rest.
Result<RootedPath> openRootedPath(std::string_view root, std::string_view path) {
  if (strings::TrimSpace(root).empty()) return Fail(SaidError(i18n::text::kErrCheckpointFingerprintNoRoot));
  std::string abs = TRY(safePath(root, path));
  auto rel = filepath::Rel(filepath::Clean(root), abs);
  if (!rel || !fileutil::IsLocal(*rel))
    return Fail(SaidError(i18n::text::kErrCheckpointPathEscapesFmt, path, root));
  auto handle = fileutil::Root::Open(filepath::Clean(root));
  if (!handle) return Fail(SaidError(i18n::text::kErrCheckpointOpenRootFmt, root, handle.error()));
  return RootedPath{std::move(*handle), std::move(*rel)};
}

Result<RootedRead> readRooted(const RootedPath& at, bool hash) {
  RootedRead read;
  TRY(readRootedInto(at, hash, read));
  return read;
}

// Clears out first, so a reused buffer can't show an earlier file's content when this name turns
// out to be absent.
Error readRootedInto(const RootedPath& at, bool hash, RootedRead& out) {
  out.fingerprint = Fingerprint{};
  out.bytes.clear();
  out.mode = 0;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the file type is checked
  // below, before any read.
  auto file = at.root.OpenFile(at.rel, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (!fileutil::IsNotExist(file.error())) return file.error();
    // Nothing to read: absent only when not even a dangling link is there.
    auto parent = at.root.OpenParent(at.rel);
    // A missing parent folder means the file is absent too.
    if (!parent) return fileutil::IsNotExist(parent.error()) ? Error() : parent.error();
    struct stat st {};
    // Looks at the name itself without following it. A dangling link fails to open as not existing
    // but is found here, so the open's error is returned instead of absence.
    if (fstatat(parent->dir.fd(), parent->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return fileutil::PathError("lstat", at.rel, errno);
    }
    return file.error();
  }
  // Asked of the opened file, not of the name, so the type and mode belong to the file being read.
  auto st = file->Stat();
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) return SaidError(i18n::text::kErrCheckpointReadNotRegularFmt, at.rel);
  TRY(file->ReadAllInto(out.bytes));
  if (hash) {
    out.fingerprint = fingerprintBytes(out.bytes);
  } else {
    // Carries existence and size only, so it must not be compared with a hashed fingerprint.
    out.fingerprint = Fingerprint{true, static_cast<int64_t>(out.bytes.size()), {}};
  }
  // Keeps the permission bits alone: 0104755 becomes 0755.
  out.mode = static_cast<uint32_t>(st->st_mode & 0777);
  return {};
}

Result<Fingerprint> Store::fingerprintPath(std::string_view path) const {
  auto at = TRY(openRootedPath(root_, path));
  auto read = TRY(readRooted(at));
  return read.fingerprint;
}

Error Store::readPathInto(std::string_view path, bool hash, RootedRead& out) const {
  auto at = TRY(openRootedPath(root_, path));
  return readRootedInto(at, hash, out);
}

Result<Store::Observation> Store::observePath(std::string_view path, bool hash) const {
  auto at = TRY(openRootedPath(root_, path));
  auto read = TRY(readRooted(at, hash));
  Observation obs{read.fingerprint, std::move(read.bytes), 0, read.mode};
  // Detection runs on obs.bytes because read.bytes has been moved from. For an absent file kind
  // stays 0, which says nothing about encoding.
  if (read.fingerprint.exists) obs.kind = static_cast<int>(fileutil::encoding::Detect(obs.bytes));
  return obs;
}

// A failed read and an absent file both give nullopt, so callers can't tell them apart here.
std::optional<int> Store::detectEncoding(std::string_view path) const {
  auto obs = observePath(path);
  if (!obs || !obs->fingerprint.exists) return std::nullopt;
  return obs->kind;
}

}  // namespace kestrune::checkpoint
