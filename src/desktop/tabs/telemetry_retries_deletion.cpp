// The pause that a deletion of a session's files puts on the session's retry owner,
// so that no write of the owner touches the sidecar while the files move, and what
// the last of the overlapping deletions decides when they finish.
#include <memory>

#include "agent/store/lease.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/telemetry_retry.h"

namespace kestrune::desktop {

// A deletion moves the session's owner out of the owners map into a shared pending entry, where
// completion and take-back no longer find it, and then stops its writes. Overlapping deletions
// join the same pause by raising its depth, and each ends its part through its own handle. The
// finish that brings the depth to zero either releases the owner's lease or registers and arms the
// owner again. The maps and the depth change under telemetry_retry_mu_, while waiting for writes
// happens outside it.
TelemetryRetries::TelemetryRetryDeletionTxn TelemetryRetries::PauseTelemetryRetryOwnerDeletion(
    std::string_view session_path) {
  TelemetryRetryDeletionTxn txn;
  txn.retries = this;
  txn.key = TelemetryRetryOwnerKey(CanonicalTabSessionPath(session_path));
  if (txn.key.empty()) return txn;
  std::shared_ptr<WorkspaceTab> owner;
  bool created = false;
  {
    std::lock_guard lock(telemetry_retry_mu_);
    if (telemetry_retry_closed_) return txn;
    auto joined = telemetry_retry_pauses_.find(txn.key);
    auto deleting = telemetry_retry_deleting_.find(txn.key);
    // Joins only while the pending entry is still this pause's own; an entry replaced since then
    // starts a new pause.
    if (joined != telemetry_retry_pauses_.end() && deleting != telemetry_retry_deleting_.end() &&
        deleting->second == joined->second->shared) {
      txn.pause = joined->second;
      ++txn.pause->depth;
    } else {
      created = true;
      txn.pause = std::make_shared<TelemetryRetryPause>();
      txn.pause->shared = std::make_shared<PendingTelemetryDeletion>();
      if (auto it = telemetry_retry_owners_.find(txn.key); it != telemetry_retry_owners_.end()) {
        owner = std::move(it->second);
        telemetry_retry_owners_.erase(it);
        txn.pause->shared->owner = owner;
        // Read before the owner is retired, since the finish decides by this flag and puts this
        // hook back.
        txn.pause->dirty = owner->telemetry->PersistenceState().dirty;
        txn.pause->persisted = owner->telemetry->persisted_hook();
      }
      telemetry_retry_deleting_[txn.key] = txn.pause->shared;
      telemetry_retry_pauses_[txn.key] = txn.pause;
    }
  }
  if (!created) {
    // A joining caller must not move files before the first one has stopped the owner, so it waits
    // here, with the mutex released.
    txn.pause->ready.wait();
    return txn;
  }
  // Waits for a write in flight and switches the owner's writes off.
  if (owner) owner->telemetry->RetireTelemetryPersistence();
  txn.pause->ready_promise.set_value();
  return txn;
}

std::function<void()> TelemetryRetries::BeginTelemetryRetryOwnerDeletion(std::string_view session_path) {
  // Copies of the returned function share one handle, so calling it again has no effect.
  auto txn = std::make_shared<TelemetryRetryDeletionTxn>(PauseTelemetryRetryOwnerDeletion(session_path));
  return [txn] { txn->Finish(false); };
}

void TelemetryRetries::FinishTelemetryRetryDeletion(TelemetryRetryDeletionTxn& txn, bool restore) {
  if (txn.finished || txn.key.empty() || !txn.pause) return;
  txn.finished = true;
  std::unique_ptr<agent::SessionLease> lease;
  {
    std::lock_guard lock(telemetry_retry_mu_);
    auto pause = telemetry_retry_pauses_.find(txn.key);
    if (pause == telemetry_retry_pauses_.end() || pause->second != txn.pause) return;
    TelemetryRetryPause& p = *txn.pause;
    auto deleting = telemetry_retry_deleting_.find(txn.key);
    const bool registered = deleting != telemetry_retry_deleting_.end() && deleting->second == p.shared;
    // Never set back: with two deletions, Finish(false) takes the depth from 2 to 1, and a later
    // Finish(true) still drops the owner.
    if (!restore) p.shared->committed = true;
    if (--p.depth > 0 && registered) return;
    telemetry_retry_pauses_.erase(pause);
    if (!registered) return;  // shutdown took the deletion and its owner over
    telemetry_retry_deleting_.erase(deleting);
    std::shared_ptr<WorkspaceTab> owner = std::move(p.shared->owner);
    if (!owner) return;
    if (p.shared->committed || !p.dirty || telemetry_retry_closed_) {
      lease = std::move(owner->session_lease);
    } else {
      // The owner keeps its timers and their count, so its retries go on from the pause they had
      // reached instead of starting at 1 s.
      owner->telemetry->SetPersistedHook(p.persisted);
      telemetry_retry_owners_[txn.key] = owner;
      ArmTelemetryRetryOwner(owner);
    }
  }
  if (lease) lease->Release();
}

}  // namespace kestrune::desktop
