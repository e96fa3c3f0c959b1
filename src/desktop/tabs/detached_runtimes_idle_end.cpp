// The end of a detached runtime whose work is done: it keeps its session's writer
// lease only while something still runs, so an idle one must not lock the session
// out until the program ends.
#include "base/log.h"
#include "desktop/core/lock_order.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_detach.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_registry_tasks.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"

namespace kestrune::desktop {

void DetachedRuntimes::EndDetachedRuntimeWhenIdle(std::string_view tab_id) {
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForReading();
    if (!registry_.DetachedHolderByIDLocked(tab_id)) return;
  }
  // The event that brought us here is still being delivered by the controller, which
  // counts its turn as running until that returns: decide once it has settled.
  options_.go("detached runtime end", [this, id = std::string(tab_id)] {
    std::shared_ptr<WorkspaceTab> holder;
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForReading();
      holder = registry_.DetachedHolderByIDLocked(id);
    }
    if (!holder || !holder->ctrl) return;
    (void)WaitCancelledControllerStopped(holder->ctrl.get());
    std::vector<std::string> ending;
    {
      LockRankGuard rank(LockRank::kApp);
      auto lock = registry_.LockForWriting();
      if (registry_.DetachedHolderByIDLocked(id) != holder || ControllerHasActiveRuntimeWork(holder->ctrl.get()))
        return;
      ending = registry_.TakeOutDetachedLocked(*holder);
      // Noted before the lock goes, so that no resume finds the session neither
      // detached nor ending while its lease is still held.
      std::lock_guard noted(ending_runtimes_mu_);
      ending_runtimes_.insert(ending.begin(), ending.end());
    }
    EndDetachedRuntime(holder);
    {
      std::lock_guard noted(ending_runtimes_mu_);
      for (const std::string& key : ending) ending_runtimes_.erase(key);
    }
    ending_runtimes_cv_.notify_all();
  });
}

void DetachedRuntimes::WaitForEndingRuntime(std::string_view session_path) {
  const std::string key = CanonicalTabSessionPath(session_path);
  std::unique_lock lock(ending_runtimes_mu_);
  (void)ending_runtimes_cv_.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return !ending_runtimes_.contains(key); });
}

void DetachedRuntimes::EndDetachedRuntime(const std::shared_ptr<WorkspaceTab>& holder) {
  if (holder->shutdown.quiesce_autosave) holder->shutdown.quiesce_autosave();
  if (Error err = options_.snapshots().SnapshotTabForShutdown(*holder))
    log::Warn("desktop: detached runtime snapshot failed", {{"tab", holder->id}, {"err", err}});
  const std::string path = CanonicalTabSessionPath(CurrentSessionPath(*holder));
  TelemetryRetries::TelemetryRetrySplit split;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    if (Error err = FlushTabRecord(*holder, path)) {
      log::Warn("desktop: telemetry before detached runtime end failed", {{"tab", holder->id}, {"err", err}});
      // The record and the lease go to a retry owner, which holds the session until
      // its write succeeds.
      split = options_.telemetry_retries().SplitTelemetryRetryOwnerLocked(holder, path);
    }
  }
  split.Finish();
  if (holder->sink) holder->sink->Retire();
  holder->ctrl->Close();
  LockRankGuard rank(LockRank::kApp);
  auto lock = registry_.LockForWriting();
  host_.ReleaseTabSessionLeaseLocked(*holder);
  options_.release_tab_shared_host_locked(*holder);
}

}  // namespace kestrune::desktop
