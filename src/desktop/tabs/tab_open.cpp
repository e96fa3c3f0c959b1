// Opening a topic in a tab: an open tab of the same session or topic target is
// returned (and rebound when another session was asked for); only when none matches
// is a tab made, bound to the given session or a new empty one. The active tab and
// the display order of the tabs are set here too.
#include "desktop/tabs/tab_open.h"

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/strings.h"
#include "desktop/core/app_events.h"
#include "desktop/core/services.h"
#include "desktop/core/state_files.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_snapshots.h"
#include "event/event.h"
#include "fileutil/mkdir.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// The arguments of one opening, copied out of the caller's views. root is what a tab is matched by
// and stays empty for a global tab; session_root is what a new tab and its session directory are
// made from, so the two differ only in the global scope.
struct TabOpening::OpenRequest {
  std::string scope, root, topic_id, session_path, session_root;
  bool activate = false;
  NewTabSessionState settings;
};

// What the locked part hands to the steps that run once the lock is released. rebind and created
// are never both true: a rebind needs a tab that was already open, a build is started only for one
// just made.
struct TabOpening::OpenedTab {
  std::shared_ptr<WorkspaceTab> tab;
  TabMeta meta;
  bool rebind = false, created = false;
};

namespace {

// Falls back to the path as given when it cannot be made absolute, so an opening goes on with it
// instead of failing here.
std::string AbsOrSame(std::string_view root) {
  std::string r(root);
  auto abs = filepath::Abs(r);
  return abs ? *abs : r;
}

}  // namespace

TabOpening::TabOpening(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions,
                       SessionBindings& bindings, WorkspaceChanges* workspace_changes, TabEventRoute& route,
                       Options options)
    : registry_(registry),
      host_(host),
      sessions_(sessions),
      bindings_(bindings),
      workspace_changes_(workspace_changes),
      route_(route),
      options_(std::move(options)) {}

void TabOpening::RecordOpenedProject(const std::string& root, bool remember) {
  if (remember) SaveWorkspace(root);
  sessions_.AddProject(root);
}

Result<TabMeta> TabOpening::OpenProjectTab(std::string_view root, std::string_view topic_id) {
  if (root.empty()) return Fail(i18n::SayError(i18n::text::kErrWorkspaceRootRequired));
  std::string abs = AbsOrSame(root);
  RecordOpenedProject(abs, true);
  // Where this path is empty the opening matches by topic target alone, and an empty session file
  // is made only if no open tab matches.
  std::string session = bindings_.FindTopicSessionForTargetByContent("project", abs, topic_id, false).path;
  return OpenTopicTabWithActivation("project", abs, topic_id, session, true);
}

Result<TabMeta> TabOpening::OpenProjectTabInactive(std::string_view root, std::string_view topic_id) {
  if (root.empty()) return Fail(i18n::SayError(i18n::text::kErrWorkspaceRootRequired));
  std::string abs = AbsOrSame(root);
  // The project is listed, but the last used workspace stays as it was, since the tab is not
  // brought to the front.
  RecordOpenedProject(abs, false);
  std::string session = bindings_.FindTopicSessionForTargetByContent("project", abs, topic_id, false).path;
  return OpenTopicTabWithActivation("project", abs, topic_id, session, false);
}

Result<TabMeta> TabOpening::OpenGlobalTabWithActivation(std::string_view topic_id, bool activate) {
  // Made before any tab is looked up, so a directory that cannot be created fails the opening with
  // the registry untouched.
  if (Error err = fileutil::MkdirAllPath(GlobalWorkspaceRoot(), 0755))
    return Fail(i18n::SayError(i18n::text::kErrCreateGlobalWorkspaceFmt, err));
  std::string session = bindings_.FindTopicSessionForTargetByContent("global", "", topic_id, false).path;
  return OpenTopicTabWithActivation("global", "", topic_id, session, activate);
}

Result<TabMeta> TabOpening::OpenGlobalTab(std::string_view topic_id) {
  return OpenGlobalTabWithActivation(topic_id, true);
}

Result<TabMeta> TabOpening::OpenGlobalTabInactive(std::string_view topic_id) {
  return OpenGlobalTabWithActivation(topic_id, false);
}

Result<TabMeta> TabOpening::OpenTopicSession(std::string_view scope, std::string_view root,
                                             std::string_view topic_id, std::string_view session_path) {
  // The scope is trimmed but compared with its case: " project " opens a project tab, while
  // "Project" falls to the global branch, where r stays empty and the given root is ignored.
  std::string s(strings::TrimSpace(scope));
  std::string r;
  if (s == "project") {
    r = NormalizeProjectRoot(root);
    if (r.empty()) return Fail(i18n::SayError(i18n::text::kErrWorkspaceRootRequired));
    RecordOpenedProject(r, true);
  } else {
    s = "global";
  }
  SessionBindings::KnownSessionPath known = TRY(bindings_.SessionDirForPath(session_path));
  return OpenTopicTabWithActivation(s, r, topic_id, known.path, true);
}

Result<SessionBindings::KnownSessionPath> SessionBindings::SessionDirForPath(std::string_view session_path) const {
  // The first directory that accepts the path wins, and its validated form of the path is what the
  // caller goes on with. A refusal by one directory is no error yet; only when all of them refuse
  // does the call fail, naming the path.
  for (const std::string& dir : KnownSessionDirs()) {
    auto valid = sessions_.ValidateSessionPath(dir, session_path);
    if (valid) return KnownSessionPath{dir, valid->path};
  }
  return Fail(i18n::SayError(i18n::text::kErrSessionPathOutsideDirsFmt, std::string(session_path)));
}

// The registry part of opening, under the write lock: the tab of the same session,
// else of the same topic target, else a new one.
Result<TabOpening::OpenedTab> TabOpening::OpenTabLocked(const OpenRequest& req) {
  // An empty key means that no session was asked for. It also keeps rebind false below, so a tab
  // found by its topic then keeps the session it has.
  std::string key = req.session_path.empty() ? "" : SessionRuntimeKey(req.session_path);
  const std::string active_before = registry_.active_id();
  // Puts the earlier active tab back if the tabs file cannot be saved. Without activation it sets
  // the id that is already there, so both branches below can pass it unconditionally.
  auto undo_activation = [&] { registry_.SetActiveIDLocked(active_before); };
  // Looked for before the topic target, so that a session already open is shown in the tab that
  // has it, even when it is asked for under another scope or topic, and is not bound to a second
  // tab.
  if (auto same = registry_.TabForSessionKeyLocked(key)) {
    if (req.activate) registry_.SetActiveIDLocked(same->id);
    if (Error err = host_.SaveTabChangeLocked(undo_activation)) return Fail(err);
    return OpenedTab{same, TabMetaLocked(*same, registry_.active_id() == same->id), false, false};
  }
  if (auto target = registry_.TabForTopicTargetLocked(req.scope, req.root, req.topic_id)) {
    if (req.activate) registry_.SetActiveIDLocked(target->id);
    if (Error err = host_.SaveTabChangeLocked(undo_activation)) return Fail(err);
    // Set only when a session was named and it is not the tab's own. With the tab on first.jsonl,
    // asking for other.jsonl gives true; asking for first.jsonl, or for none, gives false. The
    // rebind itself waits until the lock is released.
    bool rebind = !key.empty() && key != SessionRuntimeKey(CurrentSessionPath(*target));
    return OpenedTab{target, TabMetaLocked(*target, registry_.active_id() == target->id), rebind, false};
  }
  return OpenNewTabLocked(req);
}

// A new tab, registered only once its session file and metadata are in place; a
// failure leaves the registry as it was and no empty session file behind.
Result<TabOpening::OpenedTab> TabOpening::OpenNewTabLocked(const OpenRequest& req) {
  std::string id = registry_.NewUniqueTabIDLocked();
  std::string title = sessions_.TopicTitleForTab(req.scope, req.root, req.topic_id);
  // The fallback title is stored for the topic as well as used for the tab. The result of storing
  // it is dropped on purpose: the tab still carries the title, and the opening does not depend on
  // it.
  if (auto fallback = sessions_.TopicTitleFallbackForOpen(req.root, req.topic_id, req.session_path)) {
    (void)sessions_.SetTopicTitleWithSource(req.root, req.topic_id, fallback->title, fallback->source);
    title = fallback->title;
  }
  std::string path = req.session_path;
  // Remembers who owns the session file: one made here is removed when a later step fails, one the
  // caller named is left alone.
  bool made = path.empty();
  if (made) path = TRY(CreateEmptySessionFile(sessions_.DesktopSessionDir(req.session_root), ""));
  auto tab = NewWorkspaceTabFromSessionState(id, req.scope, req.session_root, req.topic_id, title, path,
                                             req.settings);
  // Comes before the registration, so a failure here has no registry change to take back, only the
  // file.
  if (Error err = bindings_.SaveTabSessionMetaLocked(tab.get(), path)) {
    if (made) std::remove(path.c_str());
    return Fail(i18n::SayError(i18n::text::kErrSaveInitialTabProfileFmt, err));
  }
  const std::string active_before = registry_.active_id();
  RegisterNewTabLocked(tab, req.activate);
  // The undo takes the tab out of the registry again while the write lock is still held, so no
  // reader holding the lock sees a tab whose opening failed.
  if (Error err = host_.SaveTabChangeLocked([&] { UnregisterNewTabLocked(*tab, active_before); })) {
    if (made) std::remove(path.c_str());
    return Fail(err);
  }
  return OpenedTab{tab, TabMetaLocked(*tab, registry_.active_id() == id), false, true};
}

void TabOpening::RegisterNewTabLocked(const std::shared_ptr<WorkspaceTab>& tab, bool activate) {
  // A tab opened while the window is up streams to it from its first event, as the
  // restored ones do.
  tab->sink = TabEventSink::ForTab(tab.get(), &route_, options_.window());
  std::weak_ptr<WorkspaceTab> weak = tab;  // the tab holds the hook: no cycle
  // Keeps its own copy of the getter and nothing of this object. The snapshots owner is asked for
  // only when the hook runs, and a tab that is gone by then makes it a no-op.
  tab->shutdown.quiesce_autosave = [snapshots = options_.snapshots, weak] {
    if (auto t = weak.lock()) snapshots().QuiesceTabAutosave(t);
  };
  // The map, the order and the active id change under one write lock, so the order never names a
  // tab that a reader cannot find.
  registry_.PutTabLocked(tab->id, tab);
  registry_.AppendToOrderLocked(tab->id);
  if (activate) registry_.SetActiveIDLocked(tab->id);
}

// Reverses the steps of RegisterNewTabLocked under the same lock. active_before must be read
// before registering; for a tab opened inactive it equals the current id and changes nothing.
void TabOpening::UnregisterNewTabLocked(const WorkspaceTab& tab, const std::string& active_before) {
  registry_.EraseTabLocked(tab.id);
  registry_.RemoveFromOrderLocked(tab.id);
  registry_.SetActiveIDLocked(active_before);
}

void AppTabHost::UnregisterNewTabLocked(const WorkspaceTab& tab, const std::string& active_before) {
  options_.opening().UnregisterNewTabLocked(tab, active_before);
}

// Runs in a fixed order: the settings are captured with no lock held, the tab is found or made
// under the write lock, and the rebind, the build and the page's event follow after it. Only an
// activating opening without a session takes over the active tab's settings; the others start from
// the defaults.
Result<TabMeta> TabOpening::OpenTopicTabWithActivation(std::string_view scope, std::string_view root,
                                                       std::string_view topic_id,
                                                       std::string_view session_path, bool activate) {
  OpenRequest req{std::string(scope),
                  std::string(root),
                  std::string(topic_id),
                  std::string(strings::TrimSpace(session_path)),
                  "",
                  activate,
                  {}};
  // Captured before the App lock: it takes the active tab's controller lock.
  req.settings =
      activate && req.session_path.empty() ? CaptureNewTabSessionState() : DefaultNewTabSessionState();
  req.session_root = req.scope == "global" ? GlobalTabWorkspaceRoot() : req.root;
  OpenedTab opened;
  {
    // Held for this block only: the rebind runs without it, and the record is then read under a
    // lock of its own.
    auto lock = registry_.LockForWriting();
    opened = TRY(OpenTabLocked(req));
  }
  if (opened.rebind) {
    if (Error err = options_.builds().RebindTabToSessionPath(opened.tab, req.session_path)) return Fail(err);
    // The record taken in OpenTabLocked still describes the session before the rebind, so it is
    // built again. Whether the tab is active is asked again too, as another switch may have come
    // between the two locks.
    auto lock = registry_.LockForReading();
    opened.meta = TabMetaLocked(*opened.tab, registry_.active_id() == opened.tab->id);
  }
  if (opened.created) {
    // Only a new tab needs a build, and it is registered by now. The project tree event likewise
    // goes out just for a new project tab; a reused one adds nothing to the tree.
    options_.builds().StartTabControllerBuild(opened.tab);
    if (req.scope == "project") options_.events().EmitProjectTreeChanged();
  }
  EnrichTabMeta(opened.meta);
  return opened.meta;
}

// Works in two phases, because the snapshot of the tab being left is taken without the App lock.
// The first lock only reads; the switch happens under the second.
Error TabOpening::SetActiveTab(std::string_view tab_id) {
  std::string id(tab_id);
  std::shared_ptr<WorkspaceTab> current;
  {
    auto lock = registry_.LockForReading();
    if (!registry_.tabs().contains(id)) return i18n::SayError(i18n::text::kErrTabNotFoundFmt, id);
    if (registry_.active_id() == id) return {};
    // The empty id asks for the active tab, the one about to be left. The shared pointer keeps it
    // alive after the lock is gone.
    current = registry_.TabByIDLocked("");
  }
  if (current) {
    if (Error err = options_.snapshots().SnapshotTabForAction(*current, "switching tabs")) return err;
  }
  // Written under the App lock, so that an undone switch was never seen by anyone.
  auto lock = registry_.LockForWriting();
  // Both checks are repeated, since during the snapshot the tab may have been closed or made
  // active by another call.
  if (!registry_.tabs().contains(id)) return i18n::SayError(i18n::text::kErrTabNotFoundFmt, id);
  if (registry_.active_id() == id) return {};
  // Answers the id it replaced, which the undo needs if the save fails.
  std::string before = registry_.SetActiveIDLocked(id);
  return host_.SaveTabChangeLocked([&] { registry_.SetActiveIDLocked(before); });
}

Error TabOpening::ReorderTabs(const std::vector<std::string>& ids) {
  auto lock = registry_.LockForWriting();
  // Equal length, known ids and no duplicates together prove that ids is a reordering of the open
  // tabs. With a, b and c open, {a, b, a} passes the length check and is refused at the second a;
  // everything is checked before the order changes.
  if (ids.size() != registry_.tabs().size())
    return i18n::SayError(i18n::text::kErrTabOrderLengthMismatch);
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!registry_.tabs().contains(id)) return i18n::SayError(i18n::text::kErrTabNotFoundFmt, id);
    if (!seen.insert(id).second) return i18n::SayError(i18n::text::kErrDuplicateTabFmt, id);
  }
  std::vector<std::string> before = registry_.SetOrderLocked(ids);
  return host_.SaveTabChangeLocked([&] { registry_.SetOrderLocked(before); });
}

// Answers success for an empty or unknown id too, as the page may report a notice after its tab
// has gone.
Error TabOpening::TabNoticesShown(std::string_view tab_id, const std::vector<std::string>& ids) {
  if (tab_id.empty()) return {};
  // Held by a tab being built as well as by one open: a detached runtime's tab is
  // found the way its events are.
  std::shared_ptr<WorkspaceTab> tab = registry_.EventTabByID(tab_id);
  if (tab) tab->held_notices.Shown(ids);
  return {};
}

}  // namespace kestrune::desktop
