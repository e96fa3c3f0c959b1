/*
 * Turns a chosen path into a pinned parent directory plus a name relative to "/", then writes or
 * reads one archive file through that root. Both directions begin in openProtectedFileParent,
 * whose result carries the root, the name and the device and inode of the directory. The strict
 * fileutil calls work from the root and the name, and sameProtectedParent afterwards asks whether
 * the path still leads to the same directory. A write starts out as a failure and becomes a
 * success after its last check, so a caller has to look at the result flags as well as the error.
 */
#include "desktop/knowledge/knowledge_protected_file_unix.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/knowledge/knowledge_protected_app.h"
#include "fileutil/pinned.h"

namespace kestrune::desktop {
namespace {

// Device and inode are compared together because inode numbers repeat across file systems. Given
// an lstat result, the type test also turns down a symbolic link, even one leading to the same
// directory.
bool sameDirectory(const struct stat& st, dev_t dev, ino_t ino) {
  return S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

Error unavailable() {
  return kErrProtectedKnowledgeUnavailable;
}

// The temporary file is private before its first byte, whatever the umask.
Error prepareProtectedExportFileSecurity(fileutil::File& file) {
  // fchmod sets the bits exactly, while a mode given at creation loses the umask's bits: 0600
  // under umask 0400 would become 0200.
  return ::fchmod(file.fd(), 0600) == 0 ? Error{} : kErrProtectedExportFileUnavailable;
}

Error verifyProtectedExportFileSecurity(fileutil::File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return kErrProtectedExportFileUnavailable;
  // The mask keeps the setuid, setgid and sticky bits, so 04600 fails here just as 0640 does.
  return (st.st_mode & 07777) == 0600 ? Error{} : kErrProtectedExportPermissionsUnverified;
}

}  // namespace

std::string protectedExportPathWithExtension(std::string_view chosen) {
  std::string path(chosen);
  if (path.empty()) return path;
  // Only the compared copy is lowered, so the person's own spelling is returned. The extension
  // constant has to stay lower case for the comparison to match.
  if (!strings::HasSuffix(strings::ToLower(path), kProtectedArchiveFileExtension)) {
    path += kProtectedArchiveFileExtension;
  }
  return path;
}

Result<protectedFileParent> openProtectedFileParent(std::string_view path) {
  const std::string trimmed(strings::TrimSpace(path));
  if (trimmed.empty()) return Fail(unavailable());
  std::string full = filepath::Clean(trimmed);
  if (!filepath::IsAbs(full)) {
    auto abs = filepath::Abs(full);
    if (!abs) return Fail(unavailable());
    full = *abs;
  }
  const std::string base = filepath::Base(full);
  // The name is joined to the resolved parent below, so it must be one real component; ".." would
  // climb out of the directory that was examined.
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos) return Fail(unavailable());
  // Links in the parent's own path are resolved once, here; from then on nothing below
  // "/" is followed.
  auto resolved = filepath::EvalSymlinks(filepath::Dir(full));
  if (!resolved) return Fail(unavailable());
  struct stat dir_st {};
  // This lstat records the identity that every later check is measured against. A link put at the
  // resolved path in the meantime fails the type test.
  if (::lstat(resolved->c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return Fail(unavailable());
  auto root = fileutil::Root::Open("/", fileutil::RootLinks::kRefuse);
  if (!root) return Fail(unavailable());
  protectedFileParent out{.root = std::move(*root),
                          .name = "",
                          .path = filepath::JoinElems({*resolved, base}),
                          .parent = *resolved,
                          .dev = dir_st.st_dev,
                          .ino = dir_st.st_ino,
                          .exists = false};
  struct stat target {};
  // lstat sees a dangling link as a link and refuses it, where stat would report ENOENT and make
  // it look absent.
  if (::lstat(out.path.c_str(), &target) == 0) {
    if (!S_ISREG(target.st_mode)) return Fail(unavailable());
    out.exists = true;
  } else if (errno != ENOENT) {
    // ENOENT alone means absent. After another error, such as EACCES, it is unknown what stands
    // there.
    return Fail(unavailable());
  }
  // The root takes names without the leading slash: parent "/home/a" and base "x" give "home/a/x",
  // and a file directly under "/" is just "x".
  const std::string parent_rel = *resolved == "/" ? "" : resolved->substr(1);
  out.name = parent_rel.empty() ? base : parent_rel + "/" + base;
  if (!fileutil::IsLocal(out.name)) return Fail(unavailable());
  struct stat pinned {};
  if (parent_rel.empty()) {
    if (::fstat(out.root.fd(), &pinned) != 0) return Fail(unavailable());
  } else {
    auto dir = out.root.OpenDir(parent_rel);
    if (!dir || ::fstat(dir->fd(), &pinned) != 0) return Fail(unavailable());
  }
  // The directory reached through the root must be the one lstat saw by path; if a component was
  // swapped between the two, the numbers differ.
  if (!sameDirectory(pinned, out.dev, out.ino)) return Fail(unavailable());
  return out;
}

bool sameProtectedParent(const protectedFileParent& parent) {
  struct stat st {};
  // The path is looked up afresh by name, so a directory renamed away or replaced is noticed. A
  // failed lstat counts as no longer the same.
  return ::lstat(parent.parent.c_str(), &st) == 0 && sameDirectory(st, parent.dev, parent.ino);
}

protectedFileWrite writeProtectedExportFile(std::string_view path, std::string_view archive) {
  return writeProtectedExportFileObserved(path, archive, {});
}

protectedFileWrite writeProtectedExportFileObserved(std::string_view path, std::string_view archive,
                                                    const fileutil::ReauthorizedHooks& observe) {
  protectedFileWrite out;
  // Set first so that each early return below reports failure without further work.
  out.err = unavailable();
  auto parent = openProtectedFileParent(path);
  // The size is tested before the write begins. The limit is inclusive: 100,663,296 bytes pass and
  // one more is refused.
  if (!parent || archive.empty() || archive.size() > kMaxProtectedArchiveFileBytes) return out;
  fileutil::ReauthorizedHooks hooks;
  hooks.observer = observe.observer;
  hooks.before_final_read = observe.before_final_read;
  hooks.prepare_temporary = prepareProtectedExportFileSecurity;
  hooks.verify_final = verifyProtectedExportFileSecurity;
  constexpr auto kBound = static_cast<int64_t>(kMaxProtectedArchiveFileBytes);
  fileutil::ReauthorizedWriteResult written;
  if (parent->exists) {
    // Replaced only while it still holds these bytes: another writer's file is kept.
    auto current = fileutil::ReadFileRootStrictReauthorizedBounded(&parent->root, parent->name, kBound);
    if (!current) return out;
    std::optional<std::string> authorized(std::move(*current));
    written = fileutil::AtomicWriteFileRootStrictReauthorizedObservedModeBounded(
        &parent->root, parent->name, authorized, archive, 0600, kBound, hooks);
    // The older archive was held as the expected content; it is wiped whether or not the write
    // succeeded.
    fileutil::detail::ZeroBytes(*authorized);
  } else {
    written = fileutil::AtomicCreateFileRootStrictReauthorizedObservedBounded(&parent->root, parent->name, archive,
                                                                              0600, kBound, hooks);
  }
  fileutil::detail::ZeroBytes(written.final_bytes);
  // Recorded before the error is examined, so a write that failed after its commit still reports
  // Committed together with an error.
  out.result.Committed = written.committed;
  if (written.err || !written.committed) return out;
  if (!sameProtectedParent(*parent)) return out;  // committed, somewhere no longer at that path
  out.result.VerificationComplete = true;
  out.err = {};
  return out;
}

Result<std::string> readProtectedImportFile(std::string_view path) {
  return readProtectedImportFileObserved(path, {});
}

Result<std::string> readProtectedImportFileObserved(std::string_view path, const fileutil::ObserverHook& observer) {
  auto parent = openProtectedFileParent(path);
  // An absent file stops here, before a read is tried.
  if (!parent || !parent->exists || !sameProtectedParent(*parent)) return Fail(unavailable());
  auto bytes = fileutil::ReadFileRootStrictReauthorizedBounded(
      &parent->root, parent->name, static_cast<int64_t>(kMaxProtectedArchiveFileBytes));
  if (!bytes) return Fail(unavailable());
  if (observer) observer();
  if (!sameProtectedParent(*parent)) {
    // These bytes came from a directory that is no longer at the path, so they are wiped instead
    // of returned.
    fileutil::detail::ZeroBytes(*bytes);
    return Fail(unavailable());
  }
  return bytes;
}

}  // namespace kestrune::desktop
