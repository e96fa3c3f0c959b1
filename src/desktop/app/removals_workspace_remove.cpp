// Removing a workspace: its tabs and detached runtimes close and the project leaves
// the projects file and the legacy list; no file of the folder is touched. Busy work
// refuses the removal, and the tabs are checked again after each step taken without
// the App lock, so a tab that appeared or became busy meanwhile is never closed.
#include <map>
#include <string>

#include "base/log.h"
#include "desktop/app/removals.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/core/state_files.h"
#include "desktop/sessions/projects_file.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_open.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// The workspace's tabs now are exactly the noted ones, none removed or busy, and no
// detached runtime of it is busy. The caller holds mu_.
static bool WorkspaceTabsUnchanged(const std::map<std::string, std::shared_ptr<WorkspaceTab>>& tabs,
                                   const std::map<std::string, std::shared_ptr<WorkspaceTab>>& detached,
                                   const std::map<std::string, std::shared_ptr<WorkspaceTab>>& noted,
                                   const std::string& root) {
  size_t count = 0;
  // Tabs are matched by id and by object, so a tab that was closed and reopened under the same id
  // counts as changed.
  for (const auto& [id, tab] : tabs) {
    if (!TabInWorkspace(tab.get(), root)) continue;
    auto it = noted.find(id);
    if (it == noted.end() || it->second != tab || tab->removed ||
        ControllerHasActiveRuntimeWork(tab->ctrl.get()))
      return false;
    ++count;
  }
  // Catches a noted tab that has gone. With a and b noted and only a left, the loop finds nothing
  // wrong but count is 1 against 2, so the answer is false.
  if (count != noted.size()) return false;
  // Detached runtimes were never noted, so an idle one that appeared meanwhile is accepted; only a
  // busy one refuses.
  for (const auto& [key, tab] : detached)
    if (tab && TabInWorkspace(tab.get(), root) && ControllerHasActiveRuntimeWork(tab->ctrl.get()))
      return false;
  return true;
}

// Works in three passes: note the tabs, save them with their controllers locked, then take them
// out of the registry under the write lock. A return before that last pass leaves every tab
// registered.
Error Removals::RemoveWorkspace(std::string_view path) {
  if (path.empty()) return i18n::SayError(i18n::text::kErrWorkspacePathRequired);
  const std::string root = NormalizeProjectRoot(path);
  // Both outlive the block below: closing keeps the tabs alive once the registry drops them, and
  // global_tab is built after the removal lock is released.
  std::vector<std::shared_ptr<WorkspaceTab>> closing;
  std::shared_ptr<WorkspaceTab> global_tab;
  {
    LockRankGuard removal_rank(LockRank::kRuntimeRemoval);
    std::lock_guard removal(runtime_removal_mu_);
    std::map<std::string, std::shared_ptr<WorkspaceTab>> noted;
    std::vector<std::shared_ptr<WorkspaceTab>> list;
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForReading();
      for (const auto& tab : registry_.RuntimeTabsLocked())
        if (TabInWorkspace(tab.get(), root) && ControllerHasActiveRuntimeWork(tab->ctrl.get()))
          return i18n::SayError(i18n::text::kErrWorkspaceHasRunningSessions);
      for (const auto& [id, tab] : registry_.tabs())
        if (TabInWorkspace(tab.get(), root)) {
          noted[id] = tab;
          list.push_back(tab);
        }
    }
    if (steps_.workspace_after_note) steps_.workspace_after_note();
    // Taken without the App lock and held until the tabs have left the registry, hence the new
    // check right after it.
    std::function<void()> unlock_controllers =
        snapshots_.LockTabControllersForSnapshot(list);
    // Refers to the variable rather than a copy, so setting it to nullptr further down turns this
    // guard into a no-op.
    struct Unlock {
      std::function<void()>& fn;
      ~Unlock() {
        if (fn) fn();
      }
    } unlock_guard{unlock_controllers};
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForReading();
      if (!WorkspaceTabsUnchanged(registry_.tabs(), registry_.detached(), noted, root))
        return i18n::SayError(i18n::text::kErrWorkspaceSessionsChangedPreparing);
    }
    for (const auto& tab : list) {
      // Such tabs are not saved, but they still close with the others.
      if (tab->read_only || !tab->ctrl) continue;
      // The first failed save ends the removal; tabs saved before it stay saved and open.
      if (Error err = tab->ctrl->Snapshot()) {
        log::Warn("desktop: snapshot before removing workspace failed",
                  {{"tab", tab->id}, {"workspace", root}, {"err", err}});
        return i18n::SayError(i18n::text::kErrSaveBeforeRemovingWorkspaceFmt, err);
      }
    }
    if (steps_.workspace_after_snapshot) steps_.workspace_after_snapshot();
    std::function<void()> end_overview = overview_.BeginSettingsOverviewHardInvalidation();
    struct End {
      std::function<void()>& fn;
      ~End() { fn(); }
    } end_guard{end_overview};
    // Collected under the App lock and called only after it is released.
    std::vector<CancelFunc> cancels;
    {
      // The last check and the erasing share one write lock, so no tab can change between them.
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForWriting();
      if (!WorkspaceTabsUnchanged(registry_.tabs(), registry_.detached(), noted, root))
        return i18n::SayError(i18n::text::kErrWorkspaceSessionsChangedSaving);
      for (const auto& tab : list) {
        if (CancelFunc cancel = RuntimeRemovalSteps::MarkTabRemovedLocked(*tab))
          cancels.push_back(std::move(cancel));
        registry_.EraseTabLocked(tab->id);
        registry_.RemoveFromOrderLocked(tab->id);
        if (registry_.active_id() == tab->id) registry_.SetActiveIDLocked("");
        closing.push_back(tab);
      }
      // The predicate also collects what it erases, so detached runtimes are closed in the same
      // loop as the tabs.
      registry_.EraseDetachedIfLocked([&](const std::string&, const std::shared_ptr<WorkspaceTab>& tab) {
        if (!tab || !TabInWorkspace(tab.get(), root)) return false;
        closing.push_back(tab);
        return true;
      });
      // If the active tab was in the workspace, the first remaining one in order takes over: with
      // a removed from a, b, c, b becomes active. An active tab of another workspace stays.
      if (!registry_.tabs().empty() && (registry_.active_id().empty() || !registry_.tabs().contains(registry_.active_id()))) {
        auto [order, changed] = registry_.OrderedTabIDsSnapshotLocked();
        if (changed) registry_.SetOrderLocked(order);
        registry_.SetActiveIDLocked(order.front());
      } else if (registry_.tabs().empty()) {
        // The last tab has gone, so a global one replaces it and the registry is not left empty.
        global_tab = restore_.CreateTabEntryWithID(
            "global", GlobalTabWorkspaceRoot(), "", registry_.NewUniqueTabIDLocked());
        global_tab->place.topic_title = "Global";
        opening_.RegisterNewTabLocked(global_tab, true);
      }
      // The tabs are gone whatever the file says: its next write carries that.
      (void)options_.save_tabs_locked();
    }
    unlock_controllers();
    unlock_controllers = nullptr;
    for (CancelFunc& cancel : cancels) cancel();
    // Runs without the App lock but still under the removal lock, so other removals wait until
    // these runtimes are closed.
    for (const auto& tab : closing) {
      options_.close_workspace_change_snapshot(tab->id);
      if (tab->sink) tab->sink->ClearContext();
      runtime_steps_.CloseTabRuntime(tab);
    }
  }
  if (global_tab) builds_.StartTabControllerBuild(global_tab);
  ForgetWorkspace(root);
  TRY(RemoveProject(root));
  // The project must already be out of the file, or its own root could be picked again. With /a
  // and /b listed, removing /a while it is the saved workspace saves /b.
  if (LoadWorkspace() == root) {
    std::vector<std::string> roots = ProjectRootsFromFile(LoadProjectsFile());
    if (roots.empty())
      ClearWorkspace();
    else
      SaveWorkspace(roots.front());
  }
  events_.EmitProjectTreeChanged();
  return {};
}

}  // namespace kestrune::desktop
