// The waits that every taking-down of a session's runtime shares, the deletion of a
// session, the trash of a topic and the clearing of a busy session alike: the wait
// for a cancelled controller, the bounded and the unbounded waits for the session's
// background jobs, and the delayed removal of a session whose jobs outlived their
// grace. None of them runs under the App lock: a controller that stops, or a job
// that ends, may need it to deliver its last events.
#include "agent/store/lease.h"
#include "base/log.h"
#include "control/session_destroy.h"
#include "desktop/core/crash_guard.h"
#include "desktop/core/lock_order.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "desktop/tabs/wait_stopped.h"
#include "event/event.h"

namespace kestrune::desktop {

void DetachedRuntimes::SetStopWait(StopWait wait) { stop_wait_ = std::move(wait); }

RuntimeRemovalSteps::RuntimeRemovalSteps(TabRegistry& registry, TabRebuildHost& host, const Owners& owners,
                                         Options options)
    : registry_(registry),
      host_(host),
      tabs_file_(owners.tabs_file),
      bindings_(owners.bindings),
      detached_(owners.detached),
      snapshots_(owners.snapshots),
      telemetry_retries_(owners.telemetry_retries),
      opening_(owners.opening),
      restore_(owners.restore),
      overview_(owners.overview),
      writes_(owners.writes),
      sessions_(owners.sessions),
      builds_(owners.builds),
      options_(std::move(options)),
      delayed_removals_(std::make_unique<GuardedTasks>()) {}

RuntimeRemovalSteps::~RuntimeRemovalSteps() = default;

void RuntimeRemovalSteps::WaitSessionCleanups() { delayed_removals_->Wait(); }

Error DetachedRuntimes::WaitCancelledControllerStopped(const control::SessionAPI* ctrl) {
  ExpectLockNotHeld(LockRank::kApp, "waiting for a cancelled controller");
  return WaitControllerStopped(ctrl, stop_wait_);
}

bool RuntimeRemovalSteps::WaitSessionDestroyHandles(const DestroyHandles& handles) {
  ExpectLockNotHeld(LockRank::kApp, "waiting for a session's jobs");
  // Every handle is waited for, also after one reported survivors: each has its own grace.
  bool pending = false;
  for (const auto& h : handles)
    if (h.Wait && h.Wait().HasTimedOut()) pending = true;
  return pending;
}

void RuntimeRemovalSteps::WaitAllSessionDestroyHandles(const DestroyHandles& handles) {
  for (const auto& h : handles)
    if (h.WaitAll) h.WaitAll();
}

void RuntimeRemovalSteps::FinishSessionDestroyHandles(const DestroyHandles& handles) {
  for (const auto& h : handles)
    if (h.Finish) h.Finish();
}

namespace {

// Releases a delayed removal's lease on every way out of its task, so the session
// stays held until its files are gone and never longer.
struct DelayedRemovalLease {
  std::unique_ptr<agent::SessionLease>& lease;
  ~DelayedRemovalLease() { TabControllerBuilds::ReleasePreparedSessionLease(lease); }
};

}  // namespace

void RuntimeRemovalSteps::StartDelayedSessionRemoval(DelayedSessionRemoval removal) {
  std::string label = removal.label;
  auto owned = std::make_shared<DelayedSessionRemoval>(std::move(removal));
  delayed_removals_->Go(std::move(label), [this, owned] {
    DelayedSessionRemoval& r = *owned;
    DelayedRemovalLease release{r.lease};
    WaitAllSessionDestroyHandles(r.handles);
    {
      // The files go after the clear or deletion answered and its own fence ended: the
      // usage overview waits for them to be gone, as it does while any session's files
      // are removed, instead of a scan across the removal refusing as the files change
      // under it. Not while the jobs are waited for, which may take long.
      std::function<void()> end_overview = overview_.BeginSettingsOverviewHardInvalidation();
      if (Error err = r.remove()) log::Warn(r.failure, {{"path", r.path}, {"err", err}});
      end_overview();
    }
    FinishSessionDestroyHandles(r.handles);
    if (r.done) r.done();
  });
}

void RuntimeRemovalSteps::StartDelayedSessionCleanup(std::string old_path, DestroyHandles handles,
                                                     std::function<Error()> remove,
                                                     std::unique_ptr<agent::SessionLease> lease,
                                                     std::function<void()> done) {
  StartDelayedSessionRemoval({.label = "delayed session cleanup",
                              .path = std::move(old_path),
                              .handles = std::move(handles),
                              .remove = std::move(remove),
                              .failure = "desktop: delayed session cleanup failed",
                              .done = std::move(done),
                              .lease = std::move(lease)});
}

}  // namespace kestrune::desktop
