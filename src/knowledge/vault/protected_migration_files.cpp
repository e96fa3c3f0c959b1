// The migration's look at the store's files: the check that no file below the store's
// root still holds a marker of a migrated secret, and the removal of rehearsal
// directories that a run which died left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "fileutil/sibling.h"
#include "knowledge/vault/protected_migration.h"

namespace kestrune::knowledge::vault {
namespace {

// The names in the directory open at fd (which it takes over), "." and ".." left out.
Result<std::vector<std::string>> directoryNames(int fd) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return Fail(Errorf("protected migration walk: %w", fileutil::SystemErrnoError(e)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  closedir(dir);
  if (e != 0) return Fail(Errorf("protected migration walk: %w", fileutil::SystemErrnoError(e)));
  return names;
}

class physicalWalk {
 public:
  physicalWalk(const fileutil::Root& root, const protectedMigrationMarkers& markers)
      : root_(root), markers_(markers) {}

  // Walks the directory open at fd, named rel below the root ("" for the root).
  Error walk(int fd, const std::string& rel) {
    const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Errorf("protected migration walk: %w", fileutil::SystemErrnoError(errno));
    std::vector<std::string> names = TRY(directoryNames(dup_fd));
    for (const std::string& name : names) {
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return kErrInvalidProtectedRequest;
      if (S_ISLNK(st.st_mode)) continue;  // never followed: it names nothing of the store
      if (S_ISDIR(st.st_mode)) {
        const int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
          return Errorf("protected migration walk %q: %w", path, fileutil::SystemErrnoError(errno));
        Error err = walk(child, path);
        ::close(child);
        TRY(err);
        continue;
      }
      if (!S_ISREG(st.st_mode) || st.st_size > kProtectedMigrationMaxFileBytes || !fileutil::IsLocal(path))
        return kErrInvalidProtectedRequest;
      std::string bytes =
          TRY(fileutil::ReadFileRootStrictReauthorizedBounded(&root_, path, kProtectedMigrationMaxFileBytes));
      const bool leak = protectedMigrationContainsDerivedMarker(bytes, markers_);
      clearBytes(bytes);
      if (leak) return Errorf("protected migration file %q still holds a migrated secret", path);
    }
    return {};
  }

 private:
  const fileutil::Root& root_;
  const protectedMigrationMarkers& markers_;
};

}  // namespace

Error verifyProtectedMigrationPhysicalFiles(const std::string& root,
                                            const protectedMigrationMarkers& markers) {
  fileutil::Root pinned = TRY(fileutil::Root::Open(root, fileutil::RootLinks::kRefuse));
  physicalWalk walk(pinned, markers);
  return walk.walk(pinned.fd(), "");
}

Error removeProtectedMigrationQuarantine(const std::string& root, std::string_view operation_id) {
  fileutil::Root pinned = TRY(fileutil::Root::Open(root, fileutil::RootLinks::kRefuse));
  const int dir = openat(pinned.fd(), "quarantine", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0)
    return errno == ENOENT ? Error{}
                           : Errorf("protected migration quarantine: %w", fileutil::SystemErrnoError(errno));
  std::vector<std::string> names = TRY(directoryNames(dir));
  for (const std::string& name : names) {
    // "commit-<nanoseconds>-<operation id>": a staged commit that never became one.
    std::string_view rest(name);
    if (!rest.starts_with("commit-")) continue;
    rest.remove_prefix(7);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 ||
        rest.substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos ||
        rest.substr(dash + 1) != operation_id)
      continue;
    TRY(pinned.RemoveAll("quarantine/" + name));
  }
  return {};
}

void removeStaleProtectedMigrationShadows(const std::string& root) {
  auto pinned = fileutil::Root::Open(root, fileutil::RootLinks::kRefuse);
  if (!pinned) return;
  const int fd = fcntl(pinned->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  auto names = directoryNames(fd);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kProtectedMigrationShadowPrefix)) continue;
    struct stat st {};
    if (fstatat(pinned->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A live run holds its directory's lock for as long as it rehearses.
    auto lock = fileutil::TryLockFile(root + "/" + name + "/shadow.lock");
    if (!lock || !lock->valid()) continue;
    (void)pinned->RemoveAll(name);
  }
}

}  // namespace kestrune::knowledge::vault
