// The workspace repair: a tab's controller that runs in another workspace root,
// session directory or session than the tab's is saved, closed and built again for
// the tab. A controller is never replaced under a read hold of the tab's lock: a
// reader only learns that a rebuild is due and takes the lock for writing first.
// Here too the tabs built again after a key was connected, so that each reads it.
#include "desktop/tabs/tab_repair.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/providers.h"
#include "config/roots.h"
#include "desktop/core/services.h"
#include "desktop/sessions/session_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/controller_moves.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_snapshots.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// How often a repair follows its controller's moves before it judges; a command typed
// again and again meanwhile leaves the judgement to the next call.
constexpr int kFollowRounds = 3;

template <class F>
std::optional<std::string> SafeAnswer(const control::SessionAPI* ctrl, F ask) {
  if (ctrl == nullptr) return std::nullopt;
  try {
    return std::string(ask(*ctrl));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> SafeControllerWorkspaceRoot(const control::SessionAPI* ctrl) {
  return SafeAnswer(ctrl, [](const control::SessionAPI& c) { return c.WorkspaceRoot(); });
}

std::optional<std::string> SafeControllerSessionDir(const control::SessionAPI* ctrl) {
  return SafeAnswer(ctrl, [](const control::SessionAPI& c) { return c.SessionDir(); });
}

bool TabControllerBuilds::ControllerWorkspaceAgrees(const WorkspaceSides& s) {
  std::string expected_dir =
      s.root.empty() ? s.ctrl_dir : owners_.sessions->DesktopSessionDir(s.root);
  bool root_agrees = s.root.empty() || SameDesktopPath(s.root, s.ctrl_root);
  bool dir_agrees = expected_dir.empty() || SameDesktopPath(expected_dir, s.ctrl_dir);
  if (!dir_agrees && s.pinned) {
    auto valid = owners_.sessions->ValidateSessionPath(s.ctrl_dir, *s.pinned);
    dir_agrees = valid && CanonicalTabSessionPath(valid->path) == CanonicalTabSessionPath(*s.pinned);
  }
  if (s.ctrl_root.empty() && dir_agrees) root_agrees = true;
  if (s.scope == "global") {
    auto global_dirs = owners_.bindings.GlobalWorkspaceSessionDirs();
    global_dirs.push_back(config::SessionDir());
    dir_agrees = dir_agrees || std::any_of(global_dirs.begin(), global_dirs.end(), [&](const std::string& d) {
                   return SameDesktopPath(d, s.ctrl_dir);
                 });
    root_agrees = root_agrees || s.ctrl_root.empty();
  }
  bool session_agrees =
      !s.pinned || CanonicalTabSessionPath(s.ctrl_path) == CanonicalTabSessionPath(*s.pinned);
  return root_agrees && dir_agrees && session_agrees;
}

void TabControllerBuilds::FollowDueSessionMove(const std::shared_ptr<WorkspaceTab>& tab) {
  if (tab) moves_->FollowDue(tab->id);
}

Result<bool> TabControllerBuilds::EnsureTabControllerWorkspace(const std::shared_ptr<WorkspaceTab>& tab,
                                                               ControllerHold hold) {
  if (!tab) return false;
  for (int round = 1;; ++round) {
    // A controller that moved to another session on its own is followed first: judged
    // against the session the tab saved, it would be built again on the one it left.
    FollowDueSessionMove(tab);
    std::lock_guard reconcile(tab->reconcile_mu);
    std::shared_ptr<control::SessionAPI> ctrl;
    {
      auto lock = registry_.LockForReading();
      if (registry_.TabGoneLocked(*tab) || !tab->ctrl || tab->read_only) return false;
      ctrl = tab->ctrl;
    }
    // A turn, a prompt or a job would be cut short; the next call after it decides.
    if (ControllerHasActiveRuntimeWork(ctrl.get())) return false;
    WorkspaceSides s;
    s.pinned = owners_.bindings.ReconcileTabWithPinnedSessionMeta(tab.get());
    {
      auto lock = registry_.LockForReading();
      if (registry_.TabGoneLocked(*tab) || tab->ctrl != ctrl) return false;
      s.root = std::string(strings::TrimSpace(tab->place.workspace_root));
      s.scope = tab->place.scope;
    }
    auto ctrl_root = SafeControllerWorkspaceRoot(ctrl.get());
    auto ctrl_dir = SafeControllerSessionDir(ctrl.get());
    if (!ctrl_root || !ctrl_dir) return false;
    s.ctrl_root = *ctrl_root;
    s.ctrl_dir = *ctrl_dir;
    if (!s.pinned && (s.root.empty() || s.ctrl_root.empty() || SameDesktopPath(s.root, s.ctrl_root)))
      return false;
    // The path as the tab was told of it: the controller marks the tab before this
    // shows a move (a move under way is waited for), so a move found unmarked here was
    // followed, and one marked since the follow above is followed before the judgement.
    s.ctrl_path = ctrl->SettledSessionPath();
    if (moves_->Due(tab->id)) {
      if (round < kFollowRounds) continue;
      return false;  // moves that keep coming: the next call after them decides
    }
    if (ControllerWorkspaceAgrees(s)) return false;
    if (hold == ControllerHold::kRead) return true;
    if (Error err = RebuildTabControllerInWorkspace(tab, ctrl, s.pinned.value_or(""))) return Fail(err);
    return false;
  }
}

Error TabControllerBuilds::RebuildTabControllerInWorkspace(const std::shared_ptr<WorkspaceTab>& tab,
                                                           const std::shared_ptr<control::SessionAPI>& ctrl,
                                                           const std::string& pinned) {
  if (Error err = ctrl->Snapshot()) return err;
  std::shared_ptr<TabEventSink> old_sink;
  {
    auto lock = registry_.LockForReading();
    old_sink = tab->sink;
  }
  host_.CloseWorkspaceChangeSnapshot(tab->id);
  ctrl->Close();
  Error unsaved;
  {
    auto lock = registry_.LockForWriting();
    if (!registry_.TabGoneLocked(*tab)) {
      tab->ctrl = nullptr;
      tab->build.ready = false;
      tab->build.startup_err.clear();
      tab->activity_status.clear();
      tab->sink = TabEventSink::Replacement(tab->id, pinned, &owners_.route, options_.window());
      options_.release_tab_shared_host_locked(*tab);
      unsaved = host_.SaveTabsLocked();
    }
  }
  host_.NoteTabsKeptInMemory(tab.get(), unsaved);
  if (old_sink) old_sink->Retire();
  BuildTabController(tab);
  auto lock = registry_.LockForReading();
  if (tab->ctrl) return {};
  if (!tab->build.startup_err.empty())
    return i18n::SayError(i18n::text::kErrWorkspaceRestartFailedFmt, tab->build.startup_err);
  return i18n::SayError(i18n::text::kErrWorkspaceRestartFailed);
}

Error TabControllerBuilds::RepairTabWorkspaceUnderReadHold(const std::shared_ptr<WorkspaceTab>& tab,
                                                           std::shared_lock<std::shared_mutex>& hold) {
  bool due = TRY(EnsureTabControllerWorkspace(tab, ControllerHold::kRead));
  if (!due) return {};
  hold.unlock();
  Result<bool> rebuilt = [&] {
    std::unique_lock write(tab->controller_mu);
    return EnsureTabControllerWorkspace(tab, ControllerHold::kWrite);
  }();
  hold.lock();
  if (!rebuilt) return rebuilt.error();
  return {};
}

// The active tab's controller built again, so that it reads the key the onboarding
// just stored; a failure is the tab's to show, as its start-up error, since the key
// itself was connected.
void TabControllerBuilds::RebuildActiveTabForKey() {
  if (auto tab = registry_.ActiveTab()) RebuildTabForKey(tab, false);
}

void TabControllerBuilds::RebuildTabsForConnection(
    const std::function<bool(const config::ProviderEntry&)>& connected) {
  auto active = registry_.ActiveTab();
  std::vector<std::pair<std::shared_ptr<WorkspaceTab>, std::string>> others;
  {
    auto lock = registry_.LockForReading();
    for (const auto& tab : registry_.StripTabsLocked())
      if (tab != active) others.emplace_back(tab, TabRootOrGlobal(tab->place.workspace_root));
  }
  if (active) RebuildTabForKey(active, false);
  for (const auto& [tab, root] : others) {
    std::string model;
    {
      auto lock = registry_.LockForReading();
      if (registry_.TabGoneLocked(*tab)) continue;
      model = tab->settings.model;
    }
    auto cfg = config::LoadForRoot(root);
    if (!cfg) continue;
    auto entry = config::ResolveModel(*cfg, model);
    if (entry && entry->Configured() && !connected(*entry)) continue;
    RebuildTabForKey(tab, true);
  }
}

void TabControllerBuilds::RebuildTabForKey(const std::shared_ptr<WorkspaceTab>& tab, bool quiet) {
  std::unique_lock hold(tab->controller_mu);
  // The build below starts from the session the tab saved.
  FollowDueSessionMove(tab);
  std::shared_ptr<control::SessionAPI> old;
  {
    auto lock = registry_.LockForReading();
    old = tab->ctrl;
  }
  // The tab may have become busy since ConnectKey looked; its turn is not cut short.
  if (quiet && ControllerHasActiveRuntimeWork(old.get())) return;
  Error refused = ControllerHasActiveRuntimeWork(old.get())
                      ? RebuildControllerActiveWorkError(i18n::text::kBusySubjectProviderKey)
                      : owners_.snapshots.SnapshotTabForActionLocked(*tab, "provider key");
  if (refused) return RecordKeyRebuildError(*tab, refused);
  std::string old_key;
  {
    auto lock = registry_.LockForWriting();
    old_key = std::exchange(tab->shared_host_key, "");
  }
  BuildTabController(tab);
  std::string failure;
  {
    auto lock = registry_.LockForWriting();
    // A failed build gave the session lease back: the old controller may not go on.
    if (tab->ctrl == old) {
      tab->ctrl = nullptr;
      failure = tab->build.startup_err;
    }
  }
  host_.CloseWorkspaceChangeSnapshot(tab->id);
  if (old) old->Close();
  if (!old_key.empty()) owners_.shared_hosts.ReleaseSharedHost(old_key);
  if (!failure.empty())
    log::Warn("desktop: rebuild after a connected key failed", {{"tab", tab->id}, {"err", failure}});
}

void TabControllerBuilds::RecordKeyRebuildError(WorkspaceTab& tab, const Error& err) {
  log::Warn("desktop: rebuild after a connected key failed", {{"tab", tab.id}, {"err", err}});
  auto lock = registry_.LockForWriting();
  tab.build.startup_err = i18n::SaidCause(err);
}

}  // namespace kestrune::desktop
