// The single-surface layouts show one conversation at a time: opening a topic keeps
// only its tab, and choosing such a layout prunes the others. Busy hidden tabs go on
// as detached runtimes; idle ones are closed.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_snapshots.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// The registry as it was when the pruning began, and what became of each hidden tab.
struct TabClosing::HiddenTabs {
  // A copy that includes the kept tab. Its shared pointers keep the tabs alive after they are
  // erased, which the clean-up after the pruning relies on.
  std::map<std::string, std::shared_ptr<WorkspaceTab>> registry;
  std::vector<std::shared_ptr<WorkspaceTab>> tabs;
  // Runs parallel to tabs by index, but is complete only after a successful pruning. cancel_builds
  // has entries for the tabs that were not detached only, so its indexes do not match.
  std::vector<bool> detached;
  std::vector<CancelFunc> cancel_builds;
};

bool TabClosing::VisibleTabsUnchangedLocked(const std::shared_ptr<WorkspaceTab>& kept,
                                            const HiddenTabs& hidden) const {
  // Equal size together with every recorded tab still present means the same set. With three
  // recorded, a fourth opened fails on size; one closed and another opened still counts three, but
  // the closed one is found gone.
  if (registry_.TabGoneLocked(*kept) || registry_.tabs().size() != hidden.registry.size()) return false;
  return std::all_of(hidden.registry.begin(), hidden.registry.end(),
                     [&](const auto& entry) { return !registry_.TabGoneLocked(*entry.second); });
}

// The part of the pruning that runs while every hidden tab's controller lock is held
// for writing, so that none of them starts or changes a turn in between.
Result<TabMeta> TabClosing::PruneHiddenTabs(const std::shared_ptr<WorkspaceTab>& kept, HiddenTabs& hidden) {
  {
    // The App lock was free while the controller locks were being taken, so the set is checked
    // before anything is saved.
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (!VisibleTabsUnchangedLocked(kept, hidden))
      return Fail(i18n::SayError(i18n::text::kErrVisibleTabsChangedPreparing));
  }
  for (const auto& tab : hidden.tabs) {
    // A failure here stops before the registry is touched; snapshots already written for earlier
    // tabs stay written.
    if (Error err = snapshots_.SnapshotTabLocked(*tab)) {
      log::Warn("desktop: snapshot before pruning hidden tab failed", {{"tab", tab->id}, {"err", err}});
      return Fail(i18n::SayError(i18n::text::kErrSaveSessionBeforeFmt,
                                 i18n::text::kSaveActionSwitchingTabs, err));
    }
  }
  TabMeta meta;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    // Checked again because tabs could come or go while the snapshots ran without the App lock.
    if (!VisibleTabsUnchangedLocked(kept, hidden))
      return Fail(i18n::SayError(i18n::text::kErrVisibleTabsChangedSaving));
    for (const auto& tab : hidden.tabs) {
      if (Error err = bindings_.SaveTabSessionMetaForCurrentSession(tab.get())) {
        lock.unlock();
        log::Warn("desktop: session metadata before pruning hidden tab failed",
                  {{"tab", tab->id}, {"err", err}});
        return Fail(i18n::SayError(i18n::text::kErrSaveMetaBeforeSwitchingTabsFmt, err));
      }
    }
    std::set<std::string> removed;
    for (const auto& tab : hidden.tabs) removed.insert(tab->id);
    // The last step that can fail, so it precedes every change to the registry. Keeping b of a, b
    // and c passes removed {a, c} and active b; an error leaves all three open.
    if (Error err = options_.save_tabs_before_removal_locked(removed, kept->id)) return Fail(err);
    registry_.SetActiveIDLocked(kept->id);
    for (const auto& tab : hidden.tabs) {
      // Filed in the same hold in which it leaves the registry, so that its events,
      // telemetry and autosave always find their holder. A busy tab that cannot be
      // filed (it has no session to be filed under) is closed like an idle one.
      bool busy = ControllerHasActiveRuntimeWork(tab->ctrl.get());
      // An idle tab never reaches the detach, because the && stops first; false therefore covers
      // both idle tabs and busy ones that could not be filed.
      hidden.detached.push_back(busy && detached_.DetachSessionRuntimeLocked(tab));
      if (!hidden.detached.back())
        hidden.cancel_builds.push_back(RuntimeRemovalSteps::MarkTabRemovedLocked(*tab));
      registry_.EraseTabLocked(tab->id);
    }
    registry_.SetOrderLocked({kept->id});
    meta = opening_.TabMetaLocked(*kept, true);
  }
  // Run once the App lock is released, though the caller still holds the controller locks. An
  // entry may be empty.
  for (const CancelFunc& cancel : hidden.cancel_builds)
    if (cancel) cancel();
  return meta;
}

Result<TabMeta> TabClosing::KeepOnlyVisibleTab(std::string_view tab_id) {
  const std::string id(tab_id);
  Result<TabMeta> meta;
  {
    // The removal lock spans the whole block, while the App lock is taken only briefly, first here
    // and then inside the controller locks.
    LockRankGuard removal_rank(LockRank::kRuntimeRemoval);
    std::lock_guard removal(runtime_removal_mu_);
    std::shared_ptr<WorkspaceTab> kept;
    HiddenTabs hidden;
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForReading();
      kept = registry_.OpenTabLocked(id);
      if (!kept) return Fail(i18n::SayError(i18n::text::kErrTabNotFoundFmt, id));
      hidden.registry = registry_.tabs();
    }
    for (const auto& [other_id, tab] : hidden.registry)
      if (other_id != id) hidden.tabs.push_back(tab);
    {
      LockRankGuard controller_rank(LockRank::kTabController);
      std::function<void()> unlock = snapshots_.LockTabControllersForSnapshot(hidden.tabs);
      meta = PruneHiddenTabs(kept, hidden);
      unlock();
    }
    // The result is looked at only after unlock() has run, since that function releases the
    // controller locks by hand and an earlier return would skip it.
    if (!meta) return meta;
    for (size_t i = 0; i < hidden.tabs.size(); ++i)
      RemoveVisibleTabRuntime(hidden.tabs[i], hidden.detached[i]);
  }
  events_.EmitProjectTreeChanged();
  opening_.EnrichTabMeta(*meta);
  return meta;
}

void TabClosing::RemoveVisibleTabRuntime(const std::shared_ptr<WorkspaceTab>& tab, bool detached) {
  // By now the tab has left the registry, so a failed snapshot is only logged and the removal goes
  // on.
  if (Error err = snapshots_.SnapshotTab(*tab))
    log::Warn("desktop: snapshot before removing visible tab runtime failed",
              {{"tab", tab->id}, {"err", err}});
  // Noted while the controller can still say whether its conversation began.
  std::optional<std::string> transient = blank_tabs_.TransientBlankSessionArtifactPath(tab);
  host_.CloseWorkspaceChangeSnapshot(tab->id);
  // A detached runtime keeps its controller and its files: the return skips both the close and the
  // discard below.
  if (detached) {
    if (tab->sink) tab->sink->ClearContext();
    SettleDetachedRuntime(tab->id);
    return;
  }
  runtime_steps_.CloseTabRuntime(tab);
  // Discarded last, after the runtime that used these files has been closed.
  if (transient) blank_tabs_.DiscardTransientBlankSessionArtifacts(*transient);
}

// Holding one lock over both steps keeps a second activation from pruning the tab this one just
// opened. The mutex is not recursive, so open must not come back through here. A failed open
// prunes nothing.
Result<TabMeta> TabClosing::KeepOnlyOpenedTab(const std::function<Result<TabMeta>()>& open) {
  LockRankGuard rank(LockRank::kSingleSurface);
  std::lock_guard surface(single_surface_mu_);
  Result<TabMeta> opened = open();
  if (!opened) return opened;
  return KeepOnlyVisibleTab(opened->id);
}

Result<TabMeta> TabClosing::ActivateTopic(std::string_view scope, std::string_view root,
                                          std::string_view topic_id, std::string_view session_path) {
  return KeepOnlyOpenedTab([&] {
    // A session path of only spaces counts as none. Scope " project " still opens a project tab;
    // every other scope, empty included, opens a global one and ignores root.
    if (!strings::TrimSpace(session_path).empty())
      return opening_.OpenTopicSession(scope, root, topic_id, session_path);
    if (strings::TrimSpace(scope) == "project") return opening_.OpenProjectTab(root, topic_id);
    return opening_.OpenGlobalTab(topic_id);
  });
}

Result<TabMeta> TabClosing::EnsureBlankSurface(std::string_view scope, std::string_view workspace_root) {
  return KeepOnlyOpenedTab([&] { return blank_tabs_.EnsureBlankTab(scope, workspace_root); });
}

Error TabClosing::ApplySingleSurfaceTabPolicy() {
  LockRankGuard rank(LockRank::kSingleSurface);
  std::lock_guard surface(single_surface_mu_);
  std::string keep;
  {
    LockRankGuard app_rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (registry_.tabs().contains(registry_.active_id())) {
      keep = registry_.active_id();
    } else {
      // The order may name tabs that are not registered: with order x, b and tabs a, b the choice
      // is b. If nothing in it matches, the map's first key, a, is taken.
      auto first = std::find_if(registry_.order().begin(), registry_.order().end(),
                                [&](const std::string& id) { return registry_.tabs().contains(id); });
      if (first != registry_.order().end())
        keep = *first;
      else if (!registry_.tabs().empty())
        keep = registry_.tabs().begin()->first;
    }
  }
  if (keep.empty()) return {};
  // The App lock is free again here, so keep is a copy; should that tab have left meanwhile, the
  // call returns the tab-not-found error.
  Result<TabMeta> meta = KeepOnlyVisibleTab(keep);
  return meta ? Error() : meta.error();
}

}  // namespace kestrune::desktop
