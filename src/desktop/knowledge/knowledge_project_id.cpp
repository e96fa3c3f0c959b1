// The identity file is reached only through a root handle that refuses every link,
// so a ".kestrune" or identity file planted as a link never leads a read or a write
// elsewhere; it is created whole or not at all, so a crash never leaves an empty
// file that would change the identity for good.
#include "desktop/knowledge/knowledge_project_id.h"

#include <fcntl.h>

#include <map>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/sessions/bounded_read.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_lock.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"

namespace kestrune::desktop {

namespace {

bool BlankText(std::string_view s) { return strings::TrimSpace(s).empty(); }

std::string IdentityLine(std::string_view id) { return std::string(id) + "\n"; }

// What the identity file of a root holds, read without following links.
struct IdentityRead {
  bool missing = false;  // the file does not exist (its directory may not either)
  Error err;             // any other failure to read it
  std::string bytes;
};

IdentityRead ReadIdentityFile(const fileutil::Root& root) {
  // The strict read reports a missing file as interference like any other, so the
  // plain open tells absence apart (never blocking on a planted pipe).
  auto probe = root.OpenFile(kKnowledgeProjectIDFile, O_RDONLY | O_NONBLOCK);
  if (!probe) {
    if (fileutil::IsNotExist(probe.error())) return {true, {}, {}};
    return {false, probe.error(), {}};
  }
  (void)probe->Close();
  auto read = fileutil::ReadFileRootStrictReauthorizedBounded(&root, kKnowledgeProjectIDFile,
                                                              kKnowledgeProjectIDReadBound);
  if (read) return {false, {}, std::move(*read)};
  return {false, read.error(), {}};
}

// The identity an existing root's file holds now, or "" when it holds none.
std::string IdentityHeldBy(const std::string& root_dir) {
  auto root = fileutil::Root::Open(root_dir, fileutil::RootLinks::kRefuse);
  if (!root) return "";
  IdentityRead r = ReadIdentityFile(*root);
  if (r.missing || r.err) return "";
  return strings::Trimmed(r.bytes);
}

using ProjectRoots = std::map<std::string, std::string>;

Result<ProjectRoots> LoadProjectRoots(const std::string& path) {
  auto file = fileutil::File::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!file) {
    if (fileutil::IsNotExist(file.error())) return ProjectRoots{};
    return Fail(file.error());
  }
  std::string text = TRY(file->ReadAll());
  Json parsed = TRY(ParseJson(text));
  if (!parsed.is_object()) return Fail(Errorf("knowledge project roots %s are not an object", path));
  ProjectRoots out;
  for (const auto& [id, root] : parsed.items())
    if (root.is_string()) out[id] = root.get<std::string>();
  return out;
}

// Whether id may serve the workspace at root: a claim is refused only while the
// identity is bound to another root that exists and still holds it. An accepted
// claim is bound to root (a folder that moved keeps its identity).
Result<bool> ClaimIdentity(std::string_view state_home, const std::string& id, const std::string& root) {
  if (BlankText(state_home)) return true;
  const std::string path = filepath::Join(filepath::Clean(strings::TrimSpace(state_home)), kKnowledgeProjectRootsFile);
  const std::string dir = filepath::Dir(path);
  TRY(fileutil::MkdirAllPath(dir, 0700));
  auto locked_dir = TRY(fileutil::File::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fileutil::DirLock lock = TRY(fileutil::DirLock::Acquire(std::move(locked_dir)));
  ProjectRoots roots = TRY(LoadProjectRoots(path));
  auto it = roots.find(id);
  if (it != roots.end() && it->second == root) return true;
  if (it != roots.end() && IdentityHeldBy(it->second) == id) return false;
  roots[id] = root;
  Json out = Json::object();
  for (const auto& [k, v] : roots) out[k] = v;
  TRY(fileutil::AtomicWriteFile(path, out.dump(2) + "\n", 0600));
  return true;
}

// The path identity for n = 0, else one made of the path and n: a project moved away
// keeps the identity its old path gave it, so a new workspace at that path needs
// another one.
std::string NthPathIdentity(const std::string& root, int n) {
  if (n == 0) return FallbackKnowledgeProjectID(root);
  std::string material = strings::ToLower(filepath::Clean(root));
  material += '\0';
  material += std::to_string(n);
  return "project-path-" + Sha256Hex(material).substr(0, 24);
}

constexpr int kPathIdentityTries = 64;

// The first path identity the state home lets root have, bound to root.
Result<std::string> OwnPathIdentity(std::string_view state_home, const std::string& root) {
  for (int n = 0; n < kPathIdentityTries; ++n) {
    std::string id = NthPathIdentity(root, n);
    if (TRY(ClaimIdentity(state_home, id, root))) return id;
  }
  return Fail(Errorf("no free knowledge project identity for %s", root));
}

// The identity read from root's file, once the state home lets root have it.
Result<std::string> ClaimedOrPathIdentity(std::string_view state_home, const std::string& id,
                                          const std::string& root) {
  if (TRY(ClaimIdentity(state_home, id, root))) return id;
  log::Warn("knowledge project identity belongs to another workspace; using this workspace's own",
            {{"identity", id}, {"root", root}});
  return OwnPathIdentity(state_home, root);
}

// An empty (or blank) file counts as missing: it is replaced, only while it still
// holds those bytes, by the path identity.
Result<std::string> ReplaceBlankIdentity(std::string_view state_home, const fileutil::Root& root,
                                         const std::string& resolved, const std::string& blank) {
  const std::string id = TRY(OwnPathIdentity(state_home, resolved));
  fileutil::ReauthorizedWriteResult w = fileutil::AtomicWriteFileRootStrictReauthorizedObservedModeBounded(
      &root, kKnowledgeProjectIDFile, blank, IdentityLine(id), 0600, kKnowledgeProjectIDReadBound);
  if (w.err) return Fail(w.err);
  return id;
}

// The identity is bound before it is written, so the file never names one that
// another workspace holds.
Result<std::string> CreateIdentity(std::string_view state_home, const fileutil::Root& root,
                                   const std::string& resolved) {
  const std::string id = TRY(OwnPathIdentity(state_home, resolved));
  // Made private only when absent; a ".kestrune" that is a link is refused here.
  if (root.MkdirAll(kKnowledgeProjectIDDir, 0700)) return id;
  fileutil::ReauthorizedWriteResult w = fileutil::AtomicCreateFileRootStrictReauthorizedObservedBounded(
      &root, kKnowledgeProjectIDFile, IdentityLine(id), 0600, kKnowledgeProjectIDReadBound);
  if (w.committed) {
    if (w.err) return Fail(w.err);
    return id;
  }
  // Another writer may have been first: its identity wins when it is valid.
  IdentityRead again = ReadIdentityFile(root);
  if (!again.missing && !again.err) {
    std::string theirs = strings::Trimmed(again.bytes);
    if (ValidKnowledgeProjectID(theirs)) return ClaimedOrPathIdentity(state_home, theirs, resolved);
  }
  if (again.missing && w.err) return Fail(w.err);
  return id;
}

}  // namespace

bool ValidKnowledgeProjectID(std::string_view id) {
  constexpr std::string_view kPrefix = "project-";
  if (!id.starts_with(kPrefix) || id.size() < 24 || id.size() > 96) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

std::string FallbackKnowledgeProjectID(std::string_view path) {
  return "project-path-" + Sha256Hex(strings::ToLower(filepath::Clean(path))).substr(0, 24);
}

Result<std::string> ResolvedKnowledgeProjectRoot(std::string_view root) {
  std::string clean = filepath::Clean(strings::TrimSpace(root));
  if (BlankText(root) || clean == ".") return std::string();
  std::string abs = TRY(filepath::Abs(clean));
  if (auto resolved = filepath::EvalSymlinks(abs)) return *resolved;
  return abs;
}

Result<std::string> ResolveDesktopKnowledgeProjectID(std::string_view root, std::string_view state_home) {
  const std::string resolved = TRY(ResolvedKnowledgeProjectRoot(root));
  if (resolved.empty()) return std::string();
  auto handle = fileutil::Root::Open(resolved, fileutil::RootLinks::kRefuse);
  if (!handle) return OwnPathIdentity(state_home, resolved);
  IdentityRead read = ReadIdentityFile(*handle);
  if (read.missing) return CreateIdentity(state_home, *handle, resolved);
  if (read.err) return OwnPathIdentity(state_home, resolved);
  if (BlankText(read.bytes)) return ReplaceBlankIdentity(state_home, *handle, resolved, read.bytes);
  std::string id = strings::Trimmed(read.bytes);
  if (!ValidKnowledgeProjectID(id)) return Fail(kErrInvalidKnowledgeProjectID);
  return ClaimedOrPathIdentity(state_home, id, resolved);
}

std::string DesktopKnowledgeProjectIDForRoot(std::string_view root, std::string_view scope,
                                             std::string_view state_home) {
  if (strings::EqualFold(strings::TrimSpace(scope), "global") || BlankText(root)) return "";
  if (auto id = ResolveDesktopKnowledgeProjectID(root, state_home)) return *id;
  // Every way of failing names the same root the successful way resolved, so a
  // workspace opened through a link keeps one identity.
  auto resolved = ResolvedKnowledgeProjectRoot(root);
  if (resolved && resolved->empty()) return "";
  if (!resolved) return FallbackKnowledgeProjectID(filepath::Clean(strings::TrimSpace(root)));
  if (auto own = OwnPathIdentity(state_home, *resolved)) return *own;
  return FallbackKnowledgeProjectID(*resolved);
}

Result<std::map<std::string, std::string>> KnowledgeProjectRoots(std::string_view state_home) {
  if (BlankText(state_home)) return std::map<std::string, std::string>{};
  return LoadProjectRoots(filepath::Join(filepath::Clean(strings::TrimSpace(state_home)), kKnowledgeProjectRootsFile));
}

}  // namespace kestrune::desktop
