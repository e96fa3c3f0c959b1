// A tab following its controller to the session a command typed to it moved it to
// ("/new", "/clear", "/branch", "/switch"): the same steps as the page's own resets,
// run once the command let go, since the controller only signals the move under its
// writer lifecycle, lease and rewind hold, where no tab lock may be taken.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "agent/store/lease.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/session_api.h"
#include "desktop/app/session_resets.h"
#include "desktop/core/app_events.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/prompt_history.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/controller_moves.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_notices.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

void SessionResets::FollowControllerSession(const std::string& tab_id, bool held) {
  std::shared_ptr<WorkspaceTab> tab;
  {
    auto lock = registry_.LockForReading();
    tab = registry_.OpenTabLocked(tab_id);
  }
  if (!tab) {
    (void)owners_.builds.moves().TakeMark(tab_id);
    return;
  }
  std::optional<LockRankGuard> rank;
  std::unique_lock<std::shared_mutex> hold;
  if (!held) {
    rank.emplace(LockRank::kTabController);
    hold = std::unique_lock(tab->controller_mu);
  }
  std::lock_guard reconcile(tab->reconcile_mu);
  // Another follower took it while this one waited for the lock.
  if (!owners_.builds.moves().TakeMark(tab_id)) return;
  // A move taken and not followed would be lost: the next repair would find the
  // controller in another session than the tab saved and build it again on that one.
  if (!FollowControllerSessionHeld(tab)) owners_.builds.moves().KeepMarked(tab_id);
}

bool SessionResets::FollowControllerSessionHeld(const std::shared_ptr<WorkspaceTab>& tab) {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string old_path;
  std::shared_ptr<TabEventSink> sink;
  {
    auto lock = registry_.LockForReading();
    if (registry_.TabGoneLocked(*tab) || tab->read_only) return true;
    if (!tab->ctrl || !tab->build.ready) return false;
    ctrl = tab->ctrl;
    old_path = tab->session_path;
    sink = tab->sink;
  }
  const std::string path(strings::TrimSpace(ctrl->SessionPath()));
  // The page's own resets and every build leave the tab where its controller is.
  if (path.empty() || CanonicalTabSessionPath(path) == CanonicalTabSessionPath(old_path)) return true;
  // The session left is gone when it was cleared (or was never written: nothing was
  // said in it, and its successor takes its place as a cleared one's does); the one
  // moved to is not on disk yet when it is new; a branch or a switch moves to a file
  // there already.
  std::error_code ec;
  const bool old_kept = !strings::TrimSpace(old_path).empty() && agent::IsVisibleSession(old_path) &&
                        std::filesystem::exists(old_path, ec);
  const SessionMove move = !old_kept                              ? SessionMove::kCleared
                           : !std::filesystem::exists(path, ec) ? SessionMove::kNew
                                                                 : SessionMove::kExisting;
  std::unique_ptr<agent::SessionLease> lease;
  if (auto prepared = owners_.builds.PrepareSessionLease(tab, path, nullptr)) {
    lease = std::move(*prepared);
  } else if (move == SessionMove::kExisting) {
    // Another tab or a runtime still at work writes that session: two writers of one
    // file would lose each other's turns. The controller goes back to the tab's own,
    // which it saved before it left.
    log::Warn("desktop: followed session held elsewhere", {{"tab", tab->id}, {"path", path}, {"err", prepared.error()}});
    if (auto back = agent::LoadSession(old_path)) {
      ctrl->Resume(*back, old_path);
    } else {
      log::Warn("desktop: reload the session left", {{"tab", tab->id}, {"err", back.error()}});
    }
    if (sink) {
      event::Event e;
      e.kind = event::Kind::kNotice;
      e.level = event::Level::kWarn;
      e.text = std::string(i18n::Say(i18n::text::kNoticeSessionOpenElsewhere));
      sink->Emit(e);
    }
    (void)owners_.builds.moves().TakeMark(tab->id);  // its own move back needs no following
    // Until now the tab listed the other session as its own: a page that read its tabs
    // or the sessions list meanwhile (an autosave's announcement comes at any time)
    // would go on marking that one current and open, since nothing else tells it the
    // controller went back.
    owners_.events.EmitProjectTreeChanged();
    return true;
  } else {
    // A file made for this session alone: nobody else can be writing it.
    log::Warn("desktop: lease of the followed session", {{"tab", tab->id}, {"path", path}, {"err", prepared.error()}});
  }
  std::function<void()> fence_end;
  if (move == SessionMove::kCleared) fence_end = owners_.overview.BeginSettingsOverviewHardInvalidation();
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    // What the tab said of the session it leaves is not said of this one.
    tab->held_notices.Forget(kHeldAboutSession);
  }
  if (Error err = AdoptSessionMove(tab, old_path, path, lease, move, /*keep_queued=*/true))
    log::Warn("desktop: follow the controller's session", {{"tab", tab->id}, {"err", err}});
  if (fence_end) fence_end();
  owners_.prompt_history.Invalidate();
  if (move == SessionMove::kCleared) owners_.events.EmitProjectTreeChanged();
  owners_.events.EmitRuntimeEvent("session:moved", Json{{"tabId", tab->id}});
  return true;
}

}  // namespace kestrune::desktop
