// Session binding: the session directories the desktop knows, who owns each, and
// the binding of a session across them; and the id a restored tab takes.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agent/store/branch_meta.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/core/services.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_repair.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_state.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Keeps first-seen order, which matters because ResolveSessionBinding takes the first directory
// that yields a binding. The comparison is on exact text, so callers clean their paths before
// adding them.
void AddOnce(std::vector<std::string>& dirs, std::string dir) {
  if (dir.empty() || std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) return;
  dirs.push_back(std::move(dir));
}

// Only a directory known not to exist is left out; any other failure keeps it.
bool KnownMissing(const std::string& dir) {
  struct stat st {};
  // errno is read only after stat has failed, since it means nothing after a success. A directory
  // that cannot be searched (EACCES) therefore stays in the list.
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

SessionBindings::SessionBindings(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions,
                                 Options options)
    : registry_(registry), host_(host), sessions_(sessions), options_(std::move(options)) {}

std::vector<std::string> SessionBindings::GlobalWorkspaceSessionDirs() const {
  std::vector<std::string> dirs;
  AddOnce(dirs, CleanDesktopPath(sessions_.DesktopSessionDir(GlobalWorkspaceRoot())));
  return dirs;
}

// Reads the tab's controller without taking the registry lock itself; KnownSessionDirs calls it
// with that lock already held.
std::string SessionBindings::TabSessionDir(const WorkspaceTab* tab) const {
  if (tab == nullptr) return "";
  return TabSessionDirFor(tab->place.workspace_root, tab->ctrl.get());
}

// The workspace root wins over the controller's directory, so a tab with a root gets the same
// answer before and after its controller exists. A blank root falls back to the controller's
// directory, then to the one for an empty root.
std::string SessionBindings::TabSessionDirFor(std::string_view root, const control::SessionAPI* ctrl) const {
  if (!strings::TrimSpace(root).empty()) return sessions_.DesktopSessionDir(root);
  if (ctrl && !ctrl->SessionDir().empty()) return ctrl->SessionDir();
  return sessions_.DesktopSessionDir("");
}

std::string SessionBindings::TabRuntimeSessionDir(const WorkspaceTab* tab) const {
  if (tab != nullptr && tab->ctrl) {
    auto dir = SafeControllerSessionDir(tab->ctrl.get());
    if (dir && !strings::TrimSpace(*dir).empty()) {
      // The controller's directory counts only while the tab's current session path validates
      // against it, or while there is no path yet. Otherwise the answer comes from the tab's root,
      // as for a tab without a controller.
      std::string path = CurrentSessionPath(*tab);
      if (path.empty() || ValidateSessionPath(*dir, path)) return *dir;
    }
  }
  return TabSessionDir(tab);
}

std::vector<std::string> SessionBindings::KnownSessionDirs() const {
  std::vector<std::string> dirs;
  AddOnce(dirs, CleanDesktopPath(config::SessionDir()));
  for (std::string& d : GlobalWorkspaceSessionDirs()) AddOnce(dirs, std::move(d));
  for (const std::string& root : sessions_.ProjectRoots()) {
    std::string dir = CleanDesktopPath(sessions_.DesktopSessionDir(root));
    if (!KnownMissing(dir)) AddOnce(dirs, std::move(dir));
  }
  // Taken only for the walk over the tabs, after the project directories have been checked on
  // disk, so those stat calls do not hold up writers.
  auto lock = registry_.LockForReading();
  for (const auto& tab : registry_.RuntimeTabsLocked())
    AddOnce(dirs, CleanDesktopPath(TabSessionDir(tab.get())));
  return dirs;
}

// Global directories are compared first, so one that is also a project's counts as global. No
// value means that neither the global directories nor a listed project matches.
std::optional<SessionBindings::SessionOwner> SessionBindings::SessionOwnerForDir(std::string_view dir) const {
  std::string clean = CleanDesktopPath(dir);
  if (clean.empty()) return std::nullopt;
  if (SameDesktopPath(clean, config::SessionDir())) return SessionOwner{"global", ""};
  for (const std::string& d : GlobalWorkspaceSessionDirs())
    if (SameDesktopPath(clean, d)) return SessionOwner{"global", ""};
  for (const std::string& root : sessions_.ProjectRoots())
    if (SameDesktopPath(clean, config::ProjectSessionDir(root))) return SessionOwner{"project", root};
  return std::nullopt;
}

std::optional<SessionBinding> SessionBindings::SessionBindingInDir(std::string_view dir,
                                                                   std::string_view session_path) const {
  auto pinned = PinnedTabSessionPath(dir, session_path);
  if (!pinned) return std::nullopt;
  auto loaded = agent::LoadBranchMeta(*pinned);
  if (!loaded) return std::nullopt;
  auto owner = SessionOwnerForDir(dir);
  // A project's directory decides scope and root by itself, whatever the meta says, so a session
  // without meta still gets a binding, with has_meta false and no topic. In a global or unowned
  // directory the meta is the only source, and without it there is no binding.
  if (owner && owner->scope != "global") {
    SessionBinding b;
    b.session_path = *pinned;
    b.scope = "project";
    b.workspace_root = NormalizeProjectRoot(owner->root);
    b.has_meta = loaded->found;
    if (loaded->found) {
      b.meta = loaded->meta;
      b.topic_id = std::string(strings::TrimSpace(loaded->meta.topic_id));
      b.topic_title = std::string(strings::TrimSpace(loaded->meta.topic_title));
    }
    return b;
  }
  if (!loaded->found) return std::nullopt;
  return SessionBindingFromMeta(*pinned, loaded->meta);
}

// Any scope other than "project" is treated as global. A project whose root normalizes to nothing
// has no candidates.
std::vector<std::string> SessionBindings::SessionBindingCandidateDirs(const agent::BranchMeta& meta) const {
  if (meta.scope == "project") {
    std::string root = NormalizeProjectRoot(meta.workspace_root);
    if (root.empty()) return {};
    return {sessions_.DesktopSessionDir(root)};
  }
  std::vector<std::string> dirs = GlobalWorkspaceSessionDirs();
  dirs.push_back(config::SessionDir());
  return dirs;
}

std::optional<SessionBinding> SessionBindings::ResolveSessionBinding(std::string_view session_path) const {
  std::string path(strings::TrimSpace(session_path));
  if (path.empty()) return std::nullopt;
  for (const std::string& dir : KnownSessionDirs())
    if (auto b = SessionBindingInDir(dir, path)) return b;
  // A relative path has meaning only inside a known directory, so once those have failed it cannot
  // be resolved. An absolute one can still be located through its own meta.
  if (!strings::HasPrefix(path, "/")) return std::nullopt;
  std::string abs = CleanDesktopPath(path);
  auto loaded = agent::LoadBranchMeta(abs);
  if (!loaded || !loaded->found) return std::nullopt;
  for (const std::string& dir : SessionBindingCandidateDirs(loaded->meta))
    if (auto b = SessionBindingInDir(dir, abs)) return b;
  return SessionBindingFromMeta(abs, loaded->meta);
}

// The caller holds the registry lock and must add the tab before releasing it, since the id is not
// reserved here. If two saved tabs both carry "tab_1", the first one added keeps it and the second
// gets a new id.
std::string TabRestore::RestoredTabIDLocked(std::string_view saved) const {
  std::string id(strings::TrimSpace(saved));
  if (!id.empty() && !registry_.tabs().contains(id)) return id;
  do id = NewTabID();
  while (registry_.tabs().contains(id));
  return id;
}

}  // namespace kestrune::desktop
