// Closing a tab at the user's request. A tab with work in progress keeps running as a
// detached runtime (its turn is never cut short by a close); an idle tab's controller
// is closed and everything it held is given back.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/stored_titles.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/blank_tabs.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_detach.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/telemetry_retry.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

// The tab by what its tab shows, a title the program stores said in the language of
// each reading: its topic's title, else its label.
i18n::SaidValue ShownTitleOf(const WorkspaceTab& tab) {
  std::string title(strings::TrimSpace(tab.place.topic_title));
  if (title.empty()) title = strings::TrimSpace(tab.label);
  if (title.empty()) title = tab.id;
  return {[title] { return ShownTopicTitle(title); }};
}

}  // namespace

TabClosing::TabClosing(TabRegistry& registry, TabRebuildHost& host, BlankTabs& blank_tabs,
                       RuntimeRemovalSteps& runtime_steps, TabOpening& opening, DetachedRuntimes& detached,
                       SessionBindings& bindings, TabSnapshots& snapshots, AppEvents& events, Options options)
    : registry_(registry),
      host_(host),
      blank_tabs_(blank_tabs),
      runtime_steps_(runtime_steps),
      opening_(opening),
      detached_(detached),
      bindings_(bindings),
      snapshots_(snapshots),
      events_(events),
      runtime_removal_mu_(runtime_steps.runtime_removal_mutex()),
      options_(std::move(options)) {}

CancelFunc RuntimeRemovalSteps::MarkTabRemovedLocked(WorkspaceTab& tab) {
  tab.removed = true;
  return std::exchange(tab.build.cancel, nullptr);
}

void AppTabHost::CloseWorkspaceChangeSnapshot(const std::string& tab_id) {
  if (options_.workspace_changes) options_.workspace_changes->CloseTab(tab_id);
}

void TabClosing::SettleDetachedRuntime(const std::string& holder_id) {
  // The turn may have ended between the busy check and the filing, its end then found
  // no detached holder to end: look again once the controller has settled.
  detached_.EndDetachedRuntimeWhenIdle(holder_id);
}

void RuntimeRemovalSteps::ShutTabController(const std::shared_ptr<WorkspaceTab>& tab,
                                            control::SessionAPI& ctrl) {
  // The save task takes the controller lock for reading: the caller has let it go.
  if (tab->shutdown.quiesce_autosave)
    tab->shutdown.quiesce_autosave();
  else
    snapshots_.QuiesceTabAutosave(tab);
  ctrl.Cancel();
  ctrl.Close();
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  options_.release_tab_shared_host_locked(*tab);
}

// The close's part under the App lock held for writing: the last checks, the saves
// that must see the registry as it is removed from, and the successor.
Error TabClosing::RemoveClosingTabLocked(const std::shared_ptr<WorkspaceTab>& tab, ClosingTab& out) {
  const std::string& id = tab->id;
  if (registry_.TabGoneLocked(*tab)) return i18n::SayError(i18n::text::kErrTabChangedWhileClosingFmt, id);
  if (registry_.tabs().size() == 1)
    return i18n::SayError(i18n::text::kErrCannotCloseLastTab);
  if (Error err = bindings_.SaveTabSessionMetaForCurrentSession(tab.get())) {
    log::Warn("desktop: session metadata before closing tab failed", {{"tab", id}, {"err", err}});
    return i18n::SayError(i18n::text::kErrSaveMetaBeforeClosingTabFmt, err);
  }
  if (Error err = FlushTabRecord(*tab, CurrentSessionPath(*tab))) {
    log::Warn("desktop: telemetry before closing tab failed", {{"tab", id}, {"err", err}});
    return i18n::SayError(i18n::text::kErrSaveTelemetryBeforeClosingTabFmt, err);
  }
  const bool busy = ControllerHasActiveRuntimeWork(tab->ctrl.get());
  if (busy && SessionRuntimeKey(CurrentSessionPath(*tab)).empty())
    return i18n::SayError(i18n::text::kErrTabNoDetachablePathFmt, ShownTitleOf(*tab));

  auto [order, changed] = registry_.OrderedTabIDsSnapshotLocked();
  if (changed) registry_.SetOrderLocked(order);
  auto at = std::find(order.begin(), order.end(), id);
  const long position = at == order.end() ? -1 : long(at - order.begin());
  std::vector<std::string> rest = order;
  std::erase(rest, id);
  const std::string active =
      registry_.active_id() == id ? rest[std::clamp(position, 0L, long(rest.size()) - 1)] : registry_.active_id();
  if (Error err = options_.save_tabs_before_removal_locked({id}, active)) return err;
  if (busy) {
    out.detached = detached_.DetachSessionRuntimeLocked(tab);
  } else {
    out.cancel_build = RuntimeRemovalSteps::MarkTabRemovedLocked(*tab);
    out.ctrl = tab->ctrl;
  }
  registry_.EraseTabLocked(id);
  registry_.RemoveFromOrderLocked(id);
  registry_.SetActiveIDLocked(active);
  return {};
}

Error TabClosing::CloseTab(std::string_view tab_id) {
  const std::string id(tab_id);
  LockRankGuard removal_rank(LockRank::kRuntimeRemoval);
  std::lock_guard removal(runtime_removal_mu_);
  std::shared_ptr<WorkspaceTab> tab;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    tab = registry_.OpenTabLocked(id);
    if (!tab) return i18n::SayError(i18n::text::kErrTabNotFoundFmt, id);
  }
  LockRankGuard controller_rank(LockRank::kTabController);
  std::unique_lock hold(tab->controller_mu);
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (registry_.TabGoneLocked(*tab)) return i18n::SayError(i18n::text::kErrTabNotFoundFmt, id);
    if (registry_.tabs().size() == 1)
      return i18n::SayError(i18n::text::kErrCannotCloseLastTab);
  }
  // Saved without the App lock, so the tab is looked at again afterwards.
  if (Error err = snapshots_.SnapshotTabLocked(*tab)) {
    log::Warn("desktop: snapshot before closing tab failed", {{"tab", id}, {"err", err}});
    return i18n::SayError(i18n::text::kErrSaveBeforeClosingTabFmt, err);
  }
  ClosingTab out;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (Error err = RemoveClosingTabLocked(tab, out)) return err;
  }
  if (out.cancel_build) out.cancel_build();
  host_.CloseWorkspaceChangeSnapshot(id);
  // Its task leaves the island at once, whether the runtime goes on detached or not.
  if (DynamicIsland* island = options_.island()) island->InvalidateTabs({id});
  // Noted before the controller lets its session go, while it can still say whether
  // a conversation began there.
  std::optional<std::string> transient = blank_tabs_.TransientBlankSessionArtifactPath(tab);
  if (tab->sink) tab->sink->ClearContext();
  if (out.detached) {
    SettleDetachedRuntime(id);
    return {};
  }
  if (out.ctrl) {
    out.ctrl->SetSessionPath("");
    hold.unlock();
    runtime_steps_.ShutTabController(tab, *out.ctrl);
  }
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    host_.ReleaseTabSessionLeaseLocked(*tab);
  }
  // Only once the lease is given back: its lock file goes with the session.
  if (transient) blank_tabs_.DiscardTransientBlankSessionArtifacts(*transient);
  return {};
}

void RuntimeRemovalSteps::CloseTabRuntime(const std::shared_ptr<WorkspaceTab>& tab) {
  const std::string path = CurrentSessionPath(*tab);
  if (Error err = detached_.FlushTabTelemetryForLifecycle(tab.get(), path)) {
    log::Warn("desktop: telemetry before closing tab runtime failed", {{"tab", tab->id}, {"err", err}});
    // The unsaved record and the session's lease go to an owner that keeps retrying.
    telemetry_retries_.ManageTelemetryRetryAfterFailure(tab, path);
  }
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    ctrl = tab->ctrl;
  }
  if (ctrl) {
    ctrl->SetSessionPath("");
    ShutTabController(tab, *ctrl);
  }
  if (tab->sink) tab->sink->Retire();
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  host_.ReleaseTabSessionLeaseLocked(*tab);
}

}  // namespace kestrune::desktop
