// Moving a tab onto its session's binding, and writing the tab back into the
// session's branch meta.
#include "agent/store/branch_meta.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/core/services.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_state.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// The result tells whether the field differed. Callers write Replace(...) || changed, with the
// call on the left, because the other order would skip the assignment once changed is true.
bool Replace(std::string& field, std::string value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

// False means that no open tab changed, not that something failed: a null tab, an empty session
// path, a project without a root, a closed tab, a tab already in place and a detached runtime's
// tab all give it.
bool SessionBindings::ApplySessionBindingToTab(WorkspaceTab* tab, const SessionBinding& binding) {
  if (tab == nullptr || binding.session_path.empty()) return false;
  std::string scope = binding.scope.empty() ? "global" : binding.scope;
  std::string root;
  if (scope == "project") {
    root = NormalizeProjectRoot(binding.workspace_root);
    if (root.empty()) return false;
    sessions_.AddProject(root);
  } else {
    // Any scope other than "project" is treated as global, and the binding's own workspace root is
    // then ignored.
    scope = "global";
    root = GlobalTabWorkspaceRoot();
  }
  std::string topic_id(strings::TrimSpace(binding.topic_id));
  std::string topic_title(strings::TrimSpace(binding.topic_title));
  // The title is looked up only when the binding names a topic without one, and before the App
  // lock is taken below.
  if (topic_title.empty() && !topic_id.empty())
    topic_title = sessions_.TopicTitleForTab(scope, root, topic_id);
  std::string path = CanonicalTabSessionPath(binding.session_path);
  std::string old_scope, old_root;
  bool same_workspace = true, changed = false;
  Error unsaved;
  {
    auto lock = registry_.LockForWriting();
    // A closed tab keeps what its close read; a detached runtime's tab still follows.
    bool open = registry_.RegisteredLocked(*tab);
    if (tab->removed || (!open && registry_.OpenTabLocked(tab->id))) return false;
    // The old place is copied before it is overwritten, since both the workspace comparison and
    // the notice's text need it.
    old_scope = tab->place.scope;
    old_root = tab->place.workspace_root;
    same_workspace = SameSessionBindingWorkspace(old_scope, old_root, scope, root);
    changed = Replace(tab->place.scope, scope);
    changed = Replace(tab->place.workspace_root, root) || changed;
    // Both sides are compared in canonical form, so another spelling of the same path does not
    // count as a change, though the canonical spelling is stored either way.
    changed = CanonicalTabSessionPath(tab->session_path) != path || changed;
    tab->session_path = path;
    // A binding without a topic id or title leaves the tab's own value standing instead of
    // clearing it.
    if (!topic_id.empty()) changed = Replace(tab->place.topic_id, topic_id) || changed;
    if (!topic_title.empty()) changed = Replace(tab->place.topic_title, topic_title) || changed;
    // A detached runtime's tab has been moved by now, but it is not open, so the tabs file is not
    // saved for it and the result is false.
    changed = changed && open;
    // The tabs file follows at once, so that a restart finds the tab where its session is.
    if (changed) unsaved = host_.SaveTabsLocked();
  }
  // The report and the notice below come after the lock's block has ended. The notice depends on
  // the workspace alone, so a detached runtime's tab can emit one even though the result is false.
  host_.NoteTabsKeptInMemory(tab, unsaved);
  if (same_workspace || !tab->sink) return changed;
  event::Event notice;
  notice.kind = event::Kind::kNotice;
  notice.level = event::Level::kWarn;
  notice.text = SessionBindingWorkspaceNotice(old_scope, old_root, scope, root);
  tab->sink->Emit(notice);
  return changed;
}

std::optional<std::string> SessionBindings::ReconcileTabWithSessionPath(WorkspaceTab* tab,
                                                                        std::string_view session_path) {
  if (tab == nullptr || strings::TrimSpace(session_path).empty()) return std::nullopt;
  auto binding = ResolveSessionBinding(session_path);
  if (!binding) return std::nullopt;
  // The result is not looked at because it only tells whether something changed: a tab already on
  // its binding gives false, and its bound path is still the answer.
  ApplySessionBindingToTab(tab, *binding);
  return binding->session_path;
}

// Two sources are tried in order: the path saved in the tab, then the path its controller reports.
// The first that resolves to a binding wins, and the controller is not asked when the saved path
// resolves.
std::optional<std::string> SessionBindings::ReconcileTabWithPinnedSessionMeta(WorkspaceTab* tab) {
  if (tab == nullptr) return std::nullopt;
  // The tab's fields change under the App lock (a build sets the controller, a
  // binding the root); the controller itself is asked outside it.
  std::string saved;
  {
    auto lock = registry_.LockForReading();
    saved = strings::TrimSpace(tab->session_path);
  }
  // The read lock has to be released by now, because applying a binding takes the same lock for
  // writing.
  if (!saved.empty())
    if (auto bound = ReconcileTabWithSessionPath(tab, saved)) return bound;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root, scope;
  {
    auto lock = registry_.LockForReading();
    // The copied shared pointer keeps the controller alive for the calls made after the lock is
    // released, even if the tab is given another one meanwhile.
    ctrl = tab->ctrl;
    root = tab->place.workspace_root;
    scope = tab->place.scope;
  }
  if (!ctrl) return std::nullopt;
  std::string ctrl_path(strings::TrimSpace(ctrl->SessionPath()));
  if (ctrl_path.empty()) return std::nullopt;
  auto binding = ResolveSessionBinding(ctrl_path);
  if (!binding) return std::nullopt;
  // A project tab whose controller still runs in its own root keeps it, even when
  // the controller's session is a global one.
  root = NormalizeProjectRoot(root);
  // For example, a project tab with root /p whose controller also runs in /p stays as it is when
  // the session's binding is global. If the controller runs in another root, the tab is moved to
  // the global workspace.
  if (scope == "project" && binding->scope != "project" && !root.empty() &&
      NormalizeProjectRoot(ctrl->WorkspaceRoot()) == root)
    return std::nullopt;
  ApplySessionBindingToTab(tab, *binding);
  return binding->session_path;
}

void SessionBindings::RememberTabSessionPath(WorkspaceTab* tab, std::string_view session_path) {
  std::string path = CanonicalTabSessionPath(session_path);
  if (tab == nullptr || path.empty()) return;
  Error unsaved;
  {
    auto lock = registry_.LockForWriting();
    if (tab->removed) return;
    tab->session_path = path;
    // A tab that is gone from the registry still gets the path in memory, but causes no save of
    // the tabs file.
    if (!registry_.TabGoneLocked(*tab)) unsaved = host_.SaveTabsLocked();
  }
  host_.NoteTabsKeptInMemory(tab, unsaved);
}

void SessionBindings::PersistTabSessionPath(WorkspaceTab* tab, std::string_view session_path) {
  std::string path = CanonicalTabSessionPath(session_path);
  if (tab == nullptr || path.empty()) return;
  // The order matters: reconciling first moves the tab, so the meta written next carries the new
  // scope, root and topic. The bound path may also differ from the one passed in, and it replaces
  // it for both later steps.
  if (auto bound = ReconcileTabWithSessionPath(tab, path)) path = CanonicalTabSessionPath(*bound);
  (void)SaveTabSessionMeta(tab, path);  // the path is remembered even when the meta cannot be written
  RememberTabSessionPath(tab, path);
}

// What a tab writes into its session's branch meta, read while the tab cannot change.
struct SessionBindings::TabMetaFields {
  std::string scope, root, topic_id, topic_title, token_mode, mode, approval, goal, profile;
  bool student = false;
};

// It takes no lock itself. The caller must hold the App lock or own a tab that nobody else can
// reach yet, or the fields could come from two different states.
SessionBindings::TabMetaFields SessionBindings::TabMetaFieldsOf(const WorkspaceTab& tab) {
  return TabMetaFields{tab.place.scope,
                       tab.place.workspace_root,
                       tab.place.topic_id,
                       tab.place.topic_title,
                       PersistedTabTokenMode(CurrentTabTokenMode(&tab)),
                       PersistedTabMode(CurrentTabMode(&tab)),
                       PersistedToolApprovalMode(CurrentTabToolApprovalMode(&tab)),
                       PersistedTabGoal(&tab),
                       CurrentTabSkillProfile(&tab),
                       tab.settings.student_mode};
}

// The tab's fields are copied under the App lock, since a topic's new title or a
// rebind may change them meanwhile; the file is written after the lock is let go.
Error SessionBindings::SaveTabSessionMeta(WorkspaceTab* tab, std::string_view session_path) {
  std::string path(strings::TrimSpace(session_path));
  if (tab == nullptr || path.empty()) return {};
  TabMetaFields f;
  {
    auto lock = registry_.LockForReading();
    f = TabMetaFieldsOf(*tab);
  }
  return WriteTabSessionMeta(f, path);
}

// The file is written while the caller still holds its lock, unlike in SaveTabSessionMeta, which
// takes the lock itself and so cannot be used from under it.
Error SessionBindings::SaveTabSessionMetaLocked(WorkspaceTab* tab, std::string_view session_path) {
  std::string path(strings::TrimSpace(session_path));
  if (tab == nullptr || path.empty()) return {};
  return WriteTabSessionMeta(TabMetaFieldsOf(*tab), path);
}

Error SessionBindings::WriteTabSessionMeta(const TabMetaFields& f, const std::string& path) {
  std::string root = f.root;
  std::string scope = f.scope;
  // The directory the file lies in outranks the tab: a session in the directory of project /p is
  // written with scope project and root /p even if the tab says global. A directory of global or
  // unknown owner leaves the tab's values.
  if (auto owner = SessionOwnerForDir(filepath::Dir(path)); owner && owner->scope == "project") {
    scope = owner->scope;
    root = owner->root;
  }
  bool project = scope == "project";
  // Only a project session records a root; for any other scope it is written empty, whatever the
  // tab holds.
  root = project ? NormalizeProjectRoot(root) : "";
  return agent::UpdateBranchMetaPreserveUpdated(path, [&](agent::BranchMeta& m) {
    m.scope = project ? "project" : "global";
    m.workspace_root = root;
    m.topic_id = f.topic_id;
    m.topic_title = f.topic_title;
    m.token_mode = f.token_mode;
    m.mode = f.mode;
    m.tool_approval_mode = f.approval;
    m.goal = f.goal;
    m.student_mode = f.student;
    m.skill_profile = f.profile;
  });
}

std::string SessionBindings::TabSessionMetaPathForCurrentSession(WorkspaceTab* tab) const {
  std::string current = TabCurrentSessionPath(tab);
  if (current.empty()) return "";
  // The runtime's directory is tried before the workspace's, and the first that accepts the
  // session gives the path. If neither does, the canonical path is used only when it is absolute,
  // since a relative one names no definite file.
  for (const std::string& dir : {TabRuntimeSessionDir(tab), TabSessionDir(tab)})
    if (auto pinned = PinnedTabSessionPath(dir, current)) return *pinned;
  std::string canonical = CanonicalTabSessionPath(current);
  return filepath::IsAbs(canonical) ? canonical : "";
}

Error SessionBindings::SaveTabSessionMetaForCurrentSession(WorkspaceTab* tab) {
  if (tab == nullptr || tab->read_only) return {};
  std::string path = TabSessionMetaPathForCurrentSession(tab);
  if (path.empty()) return {};
  return SaveTabSessionMetaLocked(tab, path);
}

}  // namespace kestrune::desktop
