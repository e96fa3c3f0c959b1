// Blank tabs: asking for a new conversation reuses an idle tab or a listed topic
// that never began one before it makes a new topic, so empty conversations do not
// pile up; and a tab without a topic whose session never held a conversation leaves
// no files behind when it goes.
#include "desktop/tabs/blank_tab.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "config/roots.h"
#include "desktop/core/app_events.h"
#include "desktop/core/services.h"
#include "desktop/core/state_files.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/sessions/tab_binding_ids.h"
#include "desktop/sessions/topic_files.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_open.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "event/event.h"
#include "fileutil/mkdir.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

BlankTabs::BlankTabs(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions,
                     SessionBindings& bindings, TabOpening& opening, TabControllerBuilds& builds,
                     AppEvents& events)
    : registry_(registry),
      host_(host),
      sessions_(sessions),
      bindings_(bindings),
      opening_(opening),
      builds_(builds),
      events_(events) {}

bool BlankTabs::BlankTabSessionPathHasNoContent(const WorkspaceTab& tab) const {
  if (strings::TrimSpace(tab.session_path).empty()) return true;
  auto pinned = PinnedTabSessionPath(bindings_.TabSessionDir(&tab), tab.session_path);
  return pinned && !SessionFileHasContent(*pinned);
}

// A tab still building has no controller to ask, so its session file decides; the
// reuse checks ask controllers without their locks, which the App lock must not wait for.
bool BlankTabs::BlankTabMatchesTargetLocked(const WorkspaceTab& tab, std::string_view scope,
                                            std::string_view root) const {
  if (tab.place.scope != scope || (scope == "project" && tab.place.workspace_root != root)) return false;
  if (!tab.ctrl) return BlankTabSessionPathHasNoContent(tab);
  return !ControllerHasActiveRuntimeWork(tab.ctrl.get()) &&
         !MessagesHaveConversationContent(tab.ctrl->History());
}

Error BlankTabs::ResetReusableBlankTabTitle(WorkspaceTab* tab, std::string_view scope,
                                            std::string_view root) {
  if (tab == nullptr || tab->place.topic_id.empty()) return {};
  std::string title_root = TopicTitleRoot(scope, root);
  if (sessions_.TopicTitleSource(title_root, tab->place.topic_id) != "auto") return {};
  if (Error err =
          sessions_.SetTopicTitleWithSource(title_root, tab->place.topic_id, kBlankTopicTitle, "auto"))
    return err;
  sessions_.DeleteTopicAutoTitleMeta(title_root, tab->place.topic_id);
  tab->place.topic_title = std::string(kBlankTopicTitle);
  return {};
}

std::string BlankTabs::IndexedBlankTopicIDLocked(std::string_view scope, std::string_view root) const {
  std::vector<std::string> candidates = sessions_.OrderedTopicIDs(scope, root);
  if (candidates.empty()) return "";
  std::set<std::string> with_tab;
  for (const auto& [id, tab] : registry_.tabs())
    if (tab->place.scope == scope && !tab->place.topic_id.empty() &&
        (scope != "project" || tab->place.workspace_root == root))
      with_tab.insert(tab->place.topic_id);
  std::vector<std::string> dirs;
  auto add_dir = [&dirs](std::string_view dir) {
    std::string clean = CleanDesktopPath(dir);
    if (!clean.empty() && std::find(dirs.begin(), dirs.end(), clean) == dirs.end()) dirs.push_back(clean);
  };
  if (scope == "project") {
    add_dir(sessions_.DesktopSessionDir(root));
  } else {
    add_dir(config::SessionDir());
    for (const std::string& dir : bindings_.GlobalWorkspaceSessionDirs()) add_dir(dir);
  }
  for (const std::string& topic : candidates) {
    if (with_tab.contains(topic) || sessions_.TopicTitleForTab(scope, root, topic) != kBlankTopicTitle)
      continue;
    bool used = false;
    for (const std::string& dir : dirs) {
      // A directory that cannot be read tells nothing either way.
      auto has = sessions_.TopicHasContentInDir(dir, topic);
      if (has && *has) used = true;
    }
    if (!used) return topic;
  }
  return "";
}

// A new tab for a listed blank topic or a new one; nothing is registered on failure,
// and only a session file made here is removed again.
Result<TabMeta> BlankTabs::NewBlankTabLocked(std::string_view scope, std::string_view root,
                                             const NewTabSessionState& settings,
                                             std::shared_ptr<WorkspaceTab>& made) {
  std::string title_root = TopicTitleRoot(scope, root);
  std::string topic = IndexedBlankTopicIDLocked(scope, root);
  if (topic.empty()) {
    topic = NewTopicID();
    TRY(sessions_.SetTopicTitleWithSource(title_root, topic, kBlankTopicTitle, "auto"));
    sessions_.PrependTopicInProjectsFile(title_root, topic);
  }
  std::string id = registry_.NewUniqueTabIDLocked();
  std::string title = sessions_.TopicTitleForTab(scope, root, topic);
  std::string session_root = scope == "global" ? GlobalTabWorkspaceRoot() : std::string(root);
  std::string path = TRY(CreateEmptySessionFile(sessions_.DesktopSessionDir(session_root), settings.model));
  auto tab = opening_.NewWorkspaceTabFromSessionState(id, scope, session_root, topic, title, path, settings);
  if (Error err = bindings_.SaveTabSessionMetaLocked(tab.get(), path)) {
    std::remove(path.c_str());
    return Fail(i18n::SayError(i18n::text::kErrSaveInitialBlankTabProfileFmt, err));
  }
  const std::string active_before = registry_.active_id();
  opening_.RegisterNewTabLocked(tab, true);
  if (Error err = host_.SaveTabChangeLocked([&] { host_.UnregisterNewTabLocked(*tab, active_before); })) {
    std::remove(path.c_str());
    return Fail(err);
  }
  made = tab;
  return opening_.TabMetaLocked(*tab, true);
}

Result<TabMeta> BlankTabs::EnsureBlankTab(std::string_view scope_in, std::string_view root_in) {
  std::string scope = strings::TrimSpace(scope_in) == "project" ? "project" : "global";
  std::string root;
  if (scope == "project") {
    root = NormalizeProjectRoot(root_in);
    if (root.empty()) return Fail(i18n::SayError(i18n::text::kErrWorkspaceRootRequired));
    opening_.RecordOpenedProject(root, true);
  } else if (Error err = fileutil::MkdirAllPath(GlobalWorkspaceRoot(), 0755)) {
    return Fail(i18n::SayError(i18n::text::kErrCreateGlobalWorkspaceFmt, err));
  }
  // Captured before the App lock: it takes the active tab's controller lock.
  NewTabSessionState settings = opening_.CaptureNewTabSessionState();
  std::shared_ptr<WorkspaceTab> made;
  TabMeta meta;
  {
    auto lock = registry_.LockForWriting();
    auto [ids, changed] = registry_.OrderedTabIDsSnapshotLocked();
    if (changed) registry_.SetOrderLocked(ids);
    std::shared_ptr<WorkspaceTab> reuse;
    for (const std::string& id : ids)
      if (BlankTabMatchesTargetLocked(*registry_.tabs().at(id), scope, root)) {
        reuse = registry_.tabs().at(id);
        break;
      }
    if (reuse) {
      TRY(ResetReusableBlankTabTitle(reuse.get(), scope, root));
      std::string before = registry_.SetActiveIDLocked(reuse->id);
      TRY(host_.SaveTabChangeLocked([&] { registry_.SetActiveIDLocked(before); }));
      meta = opening_.TabMetaLocked(*reuse, true);
    } else {
      meta = TRY(NewBlankTabLocked(scope, root, settings, made));
    }
  }
  if (made) {
    builds_.StartTabControllerBuild(made);
    events_.EmitProjectTreeChanged();
  }
  opening_.EnrichTabMeta(meta);
  return meta;
}

std::optional<std::string> BlankTabs::TransientBlankSessionArtifactPath(
    const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return std::nullopt;
  // Read under the App lock: a look at the active workspace applies the session's
  // binding to the tab there, and may still be doing so while the tab closes.
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string path, root;
  {
    auto lock = registry_.LockForReading();
    if (tab->read_only || !tab->place.topic_id.empty()) return std::nullopt;
    ctrl = tab->ctrl;
    path = tab->session_path;
    root = tab->place.workspace_root;
  }
  // A conversation the controller holds but has not saved yet is not blank either.
  if (ControllerHasActiveRuntimeWork(ctrl.get()) ||
      (ctrl && MessagesHaveConversationContent(ctrl->History())))
    return std::nullopt;
  if (strings::TrimSpace(path).empty()) return std::nullopt;
  auto pinned = PinnedTabSessionPath(bindings_.TabSessionDirFor(root, ctrl.get()), path);
  if (!pinned || SessionFileHasContent(*pinned)) return std::nullopt;
  return pinned;
}

void BlankTabs::DiscardTransientBlankSessionArtifacts(std::string_view session_path) {
  if (strings::TrimSpace(session_path).empty()) return;
  if (Error err = sessions_.RemoveDesktopSessionArtifacts(session_path))
    log::Warn("desktop: discard transient blank session artifacts failed",
              {{"path", std::string(session_path)}, {"err", err.Text()}});
}

}  // namespace kestrune::desktop
