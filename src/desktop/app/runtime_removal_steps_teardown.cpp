// Tearing down a removed session's background jobs and closing the removed runtimes.
// Every controller that works in the session's directory is asked to tear the
// session's jobs down, not only those that showed it: a job of another tab may run
// for that session too. Each controller and each tab is closed once, however many
// records share it.
#include <set>

#include "base/strings.h"
#include "control/session_api.h"
#include "control/session_destroy.h"
#include "desktop/app/removals.h"
#include "desktop/app/session_removal.h"
#include "desktop/core/lock_order.h"
#include "desktop/core/services.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_bindings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"

namespace kestrune::desktop {

// The grace is set first, so that it is in place when the destroy begins. Without a configured
// grace, or on a controller that offers no teardown, the destroy begins with the controller's own
// settings.
control::SessionDestroyHandle RuntimeRemovalSteps::BeginDestroyOn(control::SessionAPI& ctrl,
                                                                  const std::string& path) {
  const std::optional<std::chrono::nanoseconds> teardown_grace = options_.teardown_grace();
  if (teardown_grace)
    if (control::SessionTeardown* teardown = ctrl.Teardown()) teardown->SetTeardownGrace(*teardown_grace);
  return ctrl.BeginDestroySession(path);
}

RuntimeRemovalSteps::DestroyHandles RuntimeRemovalSteps::BeginDestroySessionJobs(const std::string& dir,
                                                                                 const std::string& path) {
  // Controllers are gathered under the read lock but called after it is released, so no destroy
  // runs inside the hold. The shared pointers keep them alive if their tabs close meanwhile.
  std::vector<std::shared_ptr<control::SessionAPI>> live;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    for (const auto& tab : registry_.RuntimeTabsLocked())
      if (tab->ctrl && bindings_.TabRuntimeSessionDir(tab.get()) == dir)
        live.push_back(tab->ctrl);
  }
  std::vector<control::SessionDestroyHandle> handles;
  for (const auto& ctrl : live) handles.push_back(BeginDestroyOn(*ctrl, path));
  return handles;
}

// Removed runtimes have left the registry, so the walk over live ones cannot reach them; their
// controllers are added from the records of this very session.
RuntimeRemovalSteps::DestroyHandles RuntimeRemovalSteps::DestroyHandlesForSession(
    const std::string& dir, const std::string& path, const RemovedSessionRuntimes& removed) {
  std::vector<control::SessionDestroyHandle> handles = BeginDestroySessionJobs(dir, path);
  for (const RemovedSessionRuntime& r : removed)
    if (r.ctrl && r.session_dir == dir && r.session_path == path)
      handles.push_back(BeginDestroyOn(*r.ctrl, path));
  return handles;
}

// The sets remember what earlier records already closed: an insert succeeds only the first time a
// pointer is seen. Without a tab set, the tab is released on every call.
void RuntimeRemovalSteps::CloseRemovedSessionRuntime(ClosedControllers* closed_ctrls, ClosedTabs* closed_tabs,
                                                     bool after_destroy, const RemovedSessionRuntime& r) {
  ExpectLockNotHeld(LockRank::kApp, "closing a removed runtime");
  if (r.tab && (!closed_tabs || closed_tabs->insert(r.tab.get()).second)) {
    // The shared host and the session lease are given up under the App lock, in a hold that ends
    // before the controller is closed.
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    options_.release_tab_shared_host_locked(*r.tab);
    host_.ReleaseTabSessionLeaseLocked(*r.tab);
  }
  // Without a set from the caller, the memory of closed controllers lasts for this call only.
  ClosedControllers fresh;
  ClosedControllers& closed = closed_ctrls ? *closed_ctrls : fresh;
  // A record with no controller, or one whose controller is already closed, ends here and leaves
  // its sink alone.
  if (!r.ctrl || !closed.insert(r.ctrl.get()).second) return;
  // The plain close serves runtimes whose session was not destroyed, as when a preparation fails
  // after its point of no return.
  if (after_destroy)
    r.ctrl->CloseAfterDestroy();
  else
    r.ctrl->Close();
  if (r.sink) r.sink->Retire();
}

// A caller closing in several rounds passes its own controller set so that it carries over;
// otherwise repeats are caught within this call alone.
void RuntimeRemovalSteps::CloseRemovedSessionRuntimes(const RemovedSessionRuntimes& removed,
                                                      bool after_destroy, ClosedControllers* closed_ctrls) {
  ClosedControllers fresh;
  ClosedTabs tabs;
  for (const RemovedSessionRuntime& r : removed)
    CloseRemovedSessionRuntime(closed_ctrls ? closed_ctrls : &fresh, &tabs, after_destroy, r);
}

// For a removal that covers several sessions, called once for each with the same controller set.
// If sessions A and B share a controller, the call for A closes it and the call for B skips it.
// The tab set starts empty on each call.
void RuntimeRemovalSteps::CloseRemovedSessionRuntimesForSessionAfterDestroy(
    const RemovedSessionRuntimes& removed, const std::string& dir, const std::string& path,
    ClosedControllers& closed) {
  ClosedTabs tabs;
  for (const RemovedSessionRuntime& r : removed)
    if (r.session_dir == dir && r.session_path == path) CloseRemovedSessionRuntime(&closed, &tabs, true, r);
}

// Passes on the trimmed ids without blanks or repeats, in record order: tabs "a", " a " and ""
// yield just "a". With no island, or no id left, nothing is called.
void RuntimeRemovalSteps::InvalidateDynamicIslandRemoved(const RemovedSessionRuntimes& removed) {
  DynamicIsland* island = options_.island();
  if (!island || removed.empty()) return;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const RemovedSessionRuntime& r : removed) {
    if (!r.tab) continue;
    std::string id(strings::TrimSpace(r.tab->id));
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  }
  if (!ids.empty()) island->InvalidateTabs(ids);
}

}  // namespace kestrune::desktop
