#include "memory/store_changes.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/hash.h"
#include "fileutil/os_error.h"
#include "memory/archive.h"
#include "memory/index_file.h"
#include "memory/memory_file.h"
#include "memory/paths.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::memory::detail {
namespace {

// The SHA-256 of the memory file of slug in dir; "" when there is none.
Result<std::string> memorySha(const std::string& dir, std::string_view slug_name) {
  std::string path = TRY(safeJoin(dir, std::string(slug_name) + ".md"));
  auto bytes = pathaudit::ReadFile(path);
  if (!bytes) {
    if (fileutil::IsNotExist(bytes.error())) return std::string();
    return Fail(bytes.error());
  }
  return Sha256Hex(*bytes);
}

bool visits(const std::vector<std::string>& dirs, const std::string& dir) {
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return sameDir(d, dir); });
}

// Finishes the change recorded in one directory, under the locks of all. A save whose
// memory file never got its new bytes changed nothing and is dropped; otherwise the
// copies it was to archive go (those that still hold the recorded bytes) and the
// written file gets its index line.
Error finishPending(const std::vector<std::string>& dirs, const std::string& dir, const Time& now) {
  auto pending = TRY(readPending(dir));
  if (!pending) return {};
  const PendingChange& c = *pending;
  bool ours = !c.write || visits(dirs, c.write->dir);
  for (const auto& a : c.archive) ours = ours && visits(dirs, a.dir);
  if (!ours) return {};  // another store's: it sees every directory named
  bool committed = !c.write || TRY(memorySha(c.write->dir, c.slug)) == c.write->sha256;
  if (committed) {
    for (const auto& a : c.archive) {
      std::string sha = TRY(memorySha(a.dir, c.slug));
      if (!sha.empty() && sha != a.sha256) continue;  // written again since
      TRY(archiveStep(a.dir, c.slug, now));
    }
    if (c.write) {
      std::string path = TRY(safeJoin(c.write->dir, c.slug + ".md"));
      Memory m = TRY(loadMemory(path));
      TRY(reindexIn(c.write->dir, c.slug, indexLine(m.title, c.slug, m.description)));
    }
  }
  return removePending(dir);
}

}  // namespace

Result<std::vector<DirLock>> lockVisited(const std::vector<std::string>& dirs) {
  std::vector<DirLock> locks;
  for (const std::string& d : dirs) {
    auto lock = DirLock::Acquire(d);
    if (lock) {
      locks.push_back(std::move(*lock));
    } else if (!fileutil::IsNotExist(lock.error())) {
      return Fail(lock.error());
    }
  }
  return locks;
}

std::string pendingDirOf(const std::vector<std::string>& dirs) {
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    struct stat st {};
    if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *it;
  }
  return "";
}

Result<std::string> archiveStep(const std::string& dir, const std::string& slug_name, const Time& now) {
  std::string moved = TRY(archiveInDir(dir, slug_name, now));
  if (!moved.empty() || indexContainsIn(dir, slug_name)) {
    TRY(flushIndexIn(dir, TRY(indexLinesExceptIn(dir, slug_name))));
  }
  return moved;
}

Result<std::vector<PendingFile>> copiesOf(const std::vector<std::string>& dirs, const std::string& slug_name,
                                          std::string_view keep) {
  std::vector<PendingFile> out;
  for (const std::string& d : dirs) {
    if (!keep.empty() && sameDir(d, keep)) continue;
    std::string sha = TRY(memorySha(d, slug_name));
    if (!sha.empty() || indexContainsIn(d, slug_name)) out.push_back({d, sha});
  }
  return out;
}

Error finishAllPending(const std::vector<std::string>& dirs, const Time& now) {
  for (const std::string& d : dirs) TRY(finishPending(dirs, d, now));
  return {};
}

}  // namespace kestrune::memory::detail
