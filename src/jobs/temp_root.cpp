#include "jobs/temp_root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/filepath.h"
#include "jobs/artifacts.h"

namespace kestrune::jobs::detail {
namespace {

constexpr std::string_view kPrefix = "kestrune-jobs-";

std::string ParentDir(const std::string& parent) {
  std::string dir = parent;
  if (dir.empty()) dir = Getenv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  return dir;
}

Result<fileutil::DirLock> OpenLocked(const std::string& path, bool wait) {
  fileutil::File dir = TRY(fileutil::File::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return wait ? fileutil::DirLock::Acquire(std::move(dir)) : fileutil::DirLock::TryAcquire(std::move(dir));
}

// Whether the locked directory is still the one at path (not removed or replaced
// since it was opened).
bool StillAt(const fileutil::DirLock& lock, const std::string& path) {
  struct stat held {
  }, now{};
  return ::fstat(lock.fd(), &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &now) == 0 &&
         fileutil::SameFile(held, now);
}

}  // namespace

// A sweeper may catch a new root between its making and its locking, and delete it;
// the root is then made again.
TempRoot MakeTempRoot(const std::string& parent) {
  const std::string dir = ParentDir(parent);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string tmpl = filepath::Join(dir, std::string(kPrefix) + "XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    auto lock = OpenLocked(tmpl, true);
    if (lock && StillAt(*lock, tmpl)) return {tmpl, std::move(*lock)};
  }
  return {};
}

void SweepStaleTempRoots(const std::string& parent) {
  const std::string dir = ParentDir(parent);
  auto entries = ReadDir(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir || !e.name.starts_with(kPrefix)) continue;
    const std::string path = filepath::Join(dir, e.name);
    auto lock = OpenLocked(path, false);
    struct stat st {};
    if (!lock || ::fstat(lock->fd(), &st) != 0 || st.st_uid != ::geteuid() || !StillAt(*lock, path)) continue;
    (void)RemoveAll(path);
  }
}

}  // namespace kestrune::jobs::detail
