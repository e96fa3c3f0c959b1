// Preparing the runtimes taken out for a removal: their usage records written for
// the session, each controller cancelled once and waited for, saved once and then
// detached from the session file, their autosave quiesced and their sinks cut off
// from the page. Until the stop and the save succeeded nothing is changed that the
// runtimes could not be put back with; after that they are only ever closed.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "agent/store/session_store.h"
#include "base/log.h"
#include "desktop/app/session_removal.h"
#include "desktop/core/lock_order.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/session_recovery_stale.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/telemetry_retry.h"
#include "desktop/telemetry/flush.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// One distinct controller among the removed runtimes.
struct ControllerPreparation {
  std::shared_ptr<control::SessionAPI> ctrl;
  const RemovedSessionRuntime* snapshot_item = nullptr;  // the first writable record
  bool needs_wait = false;
  bool stopped = false;
};

std::vector<ControllerPreparation> DistinctControllers(const std::vector<RemovedSessionRuntime>& sorted) {
  std::vector<ControllerPreparation> out;
  for (const RemovedSessionRuntime& r : sorted) {
    if (!r.ctrl) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.ctrl == r.ctrl; });
    if (it == out.end()) {
      out.push_back({r.ctrl});
      it = std::prev(out.end());
    }
    if (!it->snapshot_item && !r.read_only) it->snapshot_item = &r;
  }
  return out;
}

}  // namespace

RuntimeRemovalSteps::RemovalPreparation RuntimeRemovalSteps::PrepareRemovedSessionRuntimes(
    const RemovedSessionRuntimes& removed) {
  ExpectLockNotHeld(LockRank::kApp, "preparing removed runtimes");
  std::vector<RemovedSessionRuntime> sorted = removed;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return RemovedSessionRuntimeOrderKey(a) < RemovedSessionRuntimeOrderKey(b);
  });
  // The first record of each tab stands for it.
  std::vector<const RemovedSessionRuntime*> tabs;
  std::set<const WorkspaceTab*> seen;
  for (const RemovedSessionRuntime& r : sorted)
    if (r.tab && seen.insert(r.tab.get()).second) tabs.push_back(&r);

  std::vector<Error> telemetry_errs;
  std::set<const WorkspaceTab*> telemetry_failed;
  for (const RemovedSessionRuntime* r : tabs) {
    if (Error err =
            detached_.FlushTabTelemetryForLifecycle(r->tab.get(), r->session_path)) {
      telemetry_errs.push_back(
          i18n::SayError(i18n::text::kErrSaveTelemetryBeforeRemovingSessionFmt, r->session_path, err));
      telemetry_failed.insert(r->tab.get());
    }
  }

  std::vector<ControllerPreparation> ctrls = DistinctControllers(sorted);
  for (ControllerPreparation& p : ctrls) {
    if (!p.ctrl->Running()) continue;
    p.needs_wait = true;
    p.ctrl->Cancel();
  }
  std::vector<Error> errs;
  for (ControllerPreparation& p : ctrls) {
    p.stopped = true;
    if (!p.needs_wait) continue;
    if (Error err = options_.wait_cancelled_controller_stopped(p.ctrl.get())) {
      p.stopped = false;
      errs.push_back(i18n::SayError(i18n::text::kErrStopSessionBeforeRemovalFmt,
                                    p.snapshot_item ? p.snapshot_item->session_path : "", err));
    }
  }
  for (ControllerPreparation& p : ctrls) {
    if (!p.stopped || !p.snapshot_item) continue;
    Error err = p.ctrl->Snapshot();
    if (!err) continue;
    // A file another writer rewrote makes the controller try a recovery branch, which
    // the runtime's holder refuses now that it is out of the App: the same conflict.
    if (err.Is(agent::kErrSessionSnapshotConflict) || err.Is(kErrSessionRecoveryRuntimeRemoved)) {
      log::Warn("desktop: skipping stale runtime snapshot before removing session",
                {{"session", p.snapshot_item->session_path}, {"err", err}});
      continue;
    }
    errs.push_back(
        i18n::SayError(i18n::text::kErrSaveSessionBeforeRemovalFmt, p.snapshot_item->session_path, err));
  }
  if (!errs.empty()) {
    errs.insert(errs.begin(), telemetry_errs.begin(), telemetry_errs.end());
    return {false, Join(std::span<const Error>(errs))};
  }

  for (ControllerPreparation& p : ctrls)
    if (p.snapshot_item) p.ctrl->SetSessionPath("");
  for (const RemovedSessionRuntime* r : tabs) {
    if (r->tab->shutdown.quiesce_autosave)
      r->tab->shutdown.quiesce_autosave();
    else
      snapshots_.QuiesceTabAutosave(r->tab);
    if (r->sink) r->sink->ClearContext();
  }
  std::vector<CancelFunc> cancels;
  {
    LockRankGuard rank(LockRank::kApp);
    auto lock = registry_.LockForWriting();
    for (const RemovedSessionRuntime* r : tabs)
      if (CancelFunc cancel = MarkTabRemovedLocked(*r->tab)) cancels.push_back(std::move(cancel));
  }
  for (const RemovedSessionRuntime* r : tabs) host_.CloseWorkspaceChangeSnapshot(r->tab->id);
  for (CancelFunc& cancel : cancels) cancel();
  for (const RemovedSessionRuntime* r : tabs) {
    if (telemetry_failed.contains(r->tab.get())) {
      telemetry_retries_.ManageTelemetryRetryAfterFailure(r->tab, r->session_path);
    } else if (r->tab->shutdown.retire_telemetry) {
      r->tab->shutdown.retire_telemetry();
    } else if (r->tab->telemetry) {
      r->tab->telemetry->RetireTelemetryPersistence();
    }
  }
  return {true, Join(std::span<const Error>(telemetry_errs))};
}

void RuntimeRemovalSteps::UndoFailedRemovalPreparation(const RemovedSessionRuntimes& removed,
                                                       const RemovalPreparation& prep) {
  if (prep.prepared)
    CloseRemovedSessionRuntimes(removed, false, nullptr);
  else
    RestoreRemovedSessionRuntimeBindings(removed);
}

Error RuntimeRemovalSteps::PrepareRemovedSessionRuntimesOrUndo(const RemovedSessionRuntimes& removed) {
  RemovalPreparation prep = PrepareRemovedSessionRuntimes(removed);
  if (prep.err) UndoFailedRemovalPreparation(removed, prep);
  return prep.err;
}

}  // namespace kestrune::desktop
