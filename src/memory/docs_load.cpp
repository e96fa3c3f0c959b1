/*
 * Builds the Set for a working directory: user documents first, then those from the repository
 * root down, then the local ones, and last the saved-memory index. loadDir does the reading for
 * each directory and gathers documents in a Discovery, whose list of file identities spans all
 * scopes. The order of calls therefore decides both the prompt order and which scope keeps a file
 * reachable twice.
 */
#include <sys/stat.h>

#include <array>

#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "memory/doc_read.h"
#include "memory/docs.h"
#include "memory/paths.h"

namespace kestrune::memory {
namespace {

constexpr std::array<std::string_view, 3> kDocNames = {"KESTRUNE.md", "AGENTS.md", "CLAUDE.md"};
constexpr std::array<std::string_view, 3> kLocalDocNames = {"KESTRUNE.local.md", "AGENTS.local.md",
                                                            "CLAUDE.local.md"};

struct Discovery {
  std::vector<Source> docs;
  // Device and inode of the files loaded, which recognise one file under several names or through
  // links.
  std::vector<std::pair<dev_t, ino_t>> seen;

  bool Seen(const struct stat& st) const {
    for (const auto& [dev, ino] : seen) {
      if (dev == st.st_dev && ino == st.st_ino) return true;
    }
    return false;
  }
};

// Loads the named documents of dir whose real paths stay below scope_root.
void loadDir(Discovery& d, const std::string& dir, std::span<const std::string_view> names, std::string_view scope,
             const std::string& scope_root) {
  for (std::string_view name : names) {
    std::string path = filepath::Join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    auto real = detail::realPathWithin(path, scope_root);
    if (!real) {
      // A dangling link or an unreadable path is skipped silently; only a document that leads out
      // of its scope is logged.
      if (!real.error().Is(detail::kErrOutsideScope)) continue;
      log::Warn("instruction document not loaded", {{"err", real.error()}});
      continue;
    }
    auto file = detail::readRegularFile(*real);
    if (!file || d.Seen(file->status)) continue;
    std::string body(strings::TrimSpace(file->text));
    // Comes before the file is recorded, so a blank document leaves no trace in seen.
    if (body.empty()) continue;
    d.seen.emplace_back(file->status.st_dev, file->status.st_ino);
    // Holds the path as found and as resolved, so a document that imports itself is caught under
    // either.
    std::vector<std::string> visiting = {detail::absOf(path), *real};
    body = detail::resolveImports(body, dir, visiting, 0);
    d.docs.push_back({path, std::string(scope), std::move(body)});
  }
}

}  // namespace

namespace detail {

std::string gitRoot(std::string_view dir) {
  std::string cur = absOf(dir);
  for (;;) {
    struct stat st {};
    // Existence is enough: ".git" may be a directory or, as in a linked worktree, a file.
    if (::stat(filepath::Join(cur, ".git").c_str(), &st) == 0) return cur;
    std::string parent = filepath::Dir(cur);
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == cur) return "";
    cur = std::move(parent);
  }
}

std::vector<std::string> ancestorsToRoot(std::string_view cwd) {
  std::string start = absOf(cwd);
  std::string root = gitRoot(start);
  if (root.empty()) return {start};
  std::vector<std::string> dirs;
  for (std::string cur = start;; cur = filepath::Dir(cur)) {
    dirs.push_back(cur);
    if (cur == root || filepath::Dir(cur) == cur) break;
  }
  // Collected upwards and returned reversed: with the root at /r, "/r/a/b" gives /r, /r/a, /r/a/b.
  // Later documents are thus the more specific ones.
  return {dirs.rbegin(), dirs.rend()};
}

}  // namespace detail

Set Load(std::string_view cwd, std::string_view user_dir) {
  Set set;
  set.cwd = cwd.empty() ? "." : std::string(cwd);
  set.user_dir = std::string(user_dir);
  set.store = StoreFor(set.user_dir, set.cwd);
  Discovery d;
  if (!set.user_dir.empty()) loadDir(d, set.user_dir, kDocNames, kScopeUser, set.user_dir);
  std::vector<std::string> dirs = detail::ancestorsToRoot(set.cwd);
  // Project documents may live anywhere in the repository, not outside it.
  const std::string& project_root = dirs.front();
  for (const std::string& dir : dirs) {
    loadDir(d, dir, kDocNames, detail::sameDir(dir, set.cwd) ? kScopeProject : kScopeAncestor, project_root);
  }
  loadDir(d, set.cwd, kLocalDocNames, kScopeLocal, project_root);
  set.docs = std::move(d.docs);
  // Must precede Index, so the index is read after an interrupted change is finished. A failure is
  // logged and the load goes on.
  if (Error err = set.store.Recover()) log::Warn("memory: finishing an interrupted change failed", {{"err", err}});
  set.index = set.store.Index();
  return set;
}

std::string Set::DocPath(std::string_view scope) const {
  std::string base = scope == kScopeUser ? user_dir : cwd;
  // Empty for the user scope when there is no user directory, or for a Set that was not filled by
  // Load.
  if (base.empty()) return "";
  bool local = scope == kScopeLocal;
  for (std::string_view name : local ? kLocalDocNames : kDocNames) {
    std::string path = filepath::Join(base, name);
    struct stat st {};
    // lstat counts a link as existing even when its target is missing, so the link's own path is
    // returned rather than another name.
    if (::lstat(path.c_str(), &st) == 0) return path;
  }
  return filepath::Join(base, local ? "AGENTS.local.md" : "AGENTS.md");
}

bool Empty(const Set* set) {
  return set == nullptr || (set->docs.empty() && strings::TrimSpace(set->index).empty());
}

}  // namespace kestrune::memory
