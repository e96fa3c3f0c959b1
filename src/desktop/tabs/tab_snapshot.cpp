// Session snapshots of tabs and how their failures are reported.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/session_api.h"
#include "desktop/sessions/session_path_error.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_snapshots.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

TabSnapshots::TabSnapshots(TabRegistry& registry, const TabSeams& seams, Options options)
    : registry_(registry), seams_(seams), options_(std::move(options)) {}

Error TabSnapshots::SnapshotTabLocked(WorkspaceTab& tab) {
  std::shared_ptr<control::SessionAPI> ctrl;
  bool read_only;
  {
    auto lock = registry_.LockForReading();
    ctrl = tab.ctrl;
    read_only = tab.read_only;
  }
  if (!ctrl || read_only) return {};
  return ctrl->Snapshot();
}

Error TabSnapshots::SnapshotTabForShutdown(WorkspaceTab& tab) {
  std::shared_lock ctrl_lock(tab.controller_mu);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    auto lock = registry_.LockForReading();
    if (!tab.read_only) ctrl = tab.ctrl;
  }
  if (!ctrl) return {};
  // A controller that can save differently when the process ends (finishing what a
  // running turn has so far) is asked for that save.
  if (auto* s = ctrl->ShutdownSnapshots()) return s->SnapshotForShutdown();
  return ctrl->Snapshot();
}

void TabSnapshots::SnapshotAllTabs() {
  std::vector<std::shared_ptr<WorkspaceTab>> tabs;
  {
    auto lock = registry_.LockForReading();
    tabs = registry_.RuntimeTabsLocked();
  }
  for (const auto& tab : tabs)
    if (Error err = SnapshotTab(*tab))
      log::Warn("desktop: snapshot all tabs failed", {{"tab", tab->id}, {"err", err}});
}

namespace {

// The action a save came before, as the interface names it. Actions are named by
// the code that saves (and logged as named); each has its entry, so no English
// word lands inside a Chinese sentence. A name without one is said as given.
std::string SaidAction(std::string_view action) {
  static constexpr std::pair<std::string_view, const i18n::Text*> kActions[] = {
      {"autosave", &i18n::text::kSaveActionAutosave},
      {"switching tabs", &i18n::text::kSaveActionSwitchingTabs},
      {"switching sessions", &i18n::text::kSaveActionSwitchingSessions},
      {"changing student mode", &i18n::text::kSaveActionChangingStudentMode},
      {"rebuilding settings", &i18n::text::kSaveActionRebuildingSettings},
      {"provider key", &i18n::text::kSaveActionProviderKey},
      {"changing model", &i18n::text::kSaveActionChangingModel},
      {"changing effort", &i18n::text::kSaveActionChangingEffort},
      {"changing token mode", &i18n::text::kSaveActionChangingTokenMode},
  };
  for (const auto& [name, text] : kActions)
    if (name == action) return std::string(i18n::Say(*text));
  return std::string(action);
}

}  // namespace

Error TabSnapshots::SnapshotTabForAction(WorkspaceTab& tab, std::string_view action) {
  std::shared_lock ctrl_lock(tab.controller_mu);
  return SnapshotTabForActionLocked(tab, action);
}

Error TabSnapshots::SnapshotTabForActionLocked(WorkspaceTab& tab, std::string_view action) {
  Error err = SnapshotTabLocked(tab);
  // The views that showed the conversation as not saved are told on a task of their
  // own: the tab's controller is held here, and the listings they read take it.
  if (!err && tab.autosave.Saved())
    options_.go("unsavedSessionSaved", [changed = options_.project_tree_changed] { changed(); });
  return ReportSnapshotActionError(&tab, action, err);
}

Error TabSnapshots::ReportSnapshotActionError(WorkspaceTab* tab, std::string_view action, const Error& err) {
  if (!err) return {};
  ReportTabSnapshotError(tab, action, err);
  if (strings::TrimSpace(action).empty()) return i18n::SayError(i18n::text::kErrSaveSessionFmt, err);
  return i18n::SayError(i18n::text::kErrSaveSessionBeforeFmt, SaidAction(action), err);
}

void TabSnapshots::ReportTabSnapshotError(WorkspaceTab* tab, std::string_view action, const Error& err,
                                          std::string_view session_path) {
  if (!err) return;
  log::Warn("desktop: session snapshot failed",
            {{"tab", tab ? tab->id : std::string()}, {"action", std::string(action)}, {"err", err}});
  if (tab) TabNotice(*tab, event::Level::kWarn, SessionSnapshotErrorText(action, err, session_path));
}

std::string SessionSnapshotErrorText(std::string_view action, const Error& err, std::string_view session_path) {
  const bool before = !strings::TrimSpace(action).empty() && action != "autosave";
  if (before) {
    std::string text = i18n::SayF(i18n::text::kNoticeSessionSaveFailedBeforeFmt, SaidAction(action), err);
    if (err.Is(kErrSessionPathInvalid)) text += i18n::Say(i18n::text::kNoticeSessionPathRetriesStopped);
    return text;
  }
  if (err.Is(kErrSessionPathInvalid))
    return i18n::SayF(i18n::text::kNoticeSessionAutosaveFailedFmt, err) +
           std::string(i18n::Say(i18n::text::kNoticeSessionPathRetriesStopped));
  // A save between turns failed: nothing else tells the person that what they write
  // now is kept in memory only, nor which folder stands in the way.
  const std::string folder = SessionFolderToFree(err, session_path);
  if (folder.empty()) return i18n::SayF(i18n::text::kNoticeSessionAutosaveFailedFmt, err);
  return i18n::SayF(i18n::text::kNoticeConversationNotSavedFmt, err, folder);
}

std::string SessionFolderToFree(const Error& err, std::string_view session_path) {
  if (err.Is(kErrSessionPathInvalid)) return "";
  return std::filesystem::path(std::string(session_path)).parent_path().string();
}

std::function<void()> TabSnapshots::LockTabControllersForSnapshot(std::vector<std::shared_ptr<WorkspaceTab>> tabs) {
  // Duplicates go before the sort: the same record may sit apart from itself among
  // records that share its id, and locking it twice would never return.
  std::vector<std::shared_ptr<WorkspaceTab>> distinct;
  for (auto& tab : tabs)
    if (tab && std::find(distinct.begin(), distinct.end(), tab) == distinct.end()) distinct.push_back(tab);
  tabs = std::move(distinct);
  std::stable_sort(tabs.begin(), tabs.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  for (const auto& tab : tabs) tab->controller_mu.lock();
  return [tabs = std::move(tabs)] {
    for (auto it = tabs.rbegin(); it != tabs.rend(); ++it) (*it)->controller_mu.unlock();
  };
}

std::string SessionBindings::ReconciledSessionPathForTab(WorkspaceTab* tab) {
  if (!tab) return {};
  if (auto path = ReconcileTabWithPinnedSessionMeta(tab)) return *path;
  auto lock = registry_.LockForReading();
  return tab->ctrl ? tab->ctrl->SessionPath() : std::string();
}

}  // namespace kestrune::desktop
