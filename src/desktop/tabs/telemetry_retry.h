// Telemetry retry owners: the detached holders of a session's unsaved usage record
// and writer lease that keep writing the record after the tab that gave the session
// up could not, and the pause that a deletion of the session's files puts on them.
// The App's tab runtimes hold one TelemetryRetries (tab_runtimes.h); a tab that
// gives a session up with its record unwritten hands the record over, and a tab that
// opens the session again takes it back:
//
//   retries.ManageTelemetryRetryAfterFailure(tab, old_path);   // the write failed
//   retries.TakeBackTelemetryRetryOwner(tab, old_path);        // the session reopens
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/telemetry/flush.h"

namespace kestrune::agent {
class SessionLease;
}  // namespace kestrune::agent

namespace kestrune::desktop {

class TabRegistry;
struct WorkspaceTab;

// The session's sidecar path, cleaned; "" for a blank session path.
std::string TelemetryRetryOwnerKey(std::string_view session_path);
// "telemetry_retry_" and 16 hex digits of the SHA-256 of the session path.
std::string TelemetryRetryOwnerID(std::string_view session_path);
// The pause before retry number attempt (0 first): 1 s doubling, at most a minute.
std::chrono::milliseconds TelemetryRetryBackoff(int attempt);
// Timers from base (the system's when empty) that wait TelemetryRetryBackoff of the
// number of timers made so far, whatever delay they are asked for.
telemetry::TelemetryAfterFunc TelemetryRetryBackoffTimers(telemetry::TelemetryAfterFunc base);

// A deletion of a session's files that holds back the retrying of its telemetry.
struct PendingTelemetryDeletion {
  bool committed = false;
  std::shared_ptr<WorkspaceTab> owner;
};

// When a tab gives up a session whose usage record could not be written, a retry
// owner takes the unsaved record and the session's writer lease over and writes it
// again, after 1 s and then after twice the last pause up to a minute, until a write
// leaves it clean; then it removes itself and releases the lease. At most one owner
// per session: the one with the higher generation (the first on a tie). Its lock
// (telemetry_retry_mu_) comes after the App lock and before the records' locks
// (lock_order.h).
class TelemetryRetries {
 public:
  // Swaps a prepared writer lease into the tab and releases the one it replaces;
  // called with the App lock held (TabControllerBuilds::CommitPreparedSessionLease).
  using CommitSessionLease = std::function<void(const std::shared_ptr<WorkspaceTab>& tab,
                                                std::unique_ptr<agent::SessionLease>& lease)>;
  // Gives the tab its record for the session, as a build that bound it would
  // (TabControllerSink::BeginTabTelemetryFor).
  using BeginTabTelemetry = std::function<void(const std::shared_ptr<WorkspaceTab>& tab,
                                               const std::string& session_path, bool existed)>;

  TelemetryRetries(TabRegistry& registry, CommitSessionLease commit_session_lease,
                   BeginTabTelemetry begin_tab_telemetry);
  TelemetryRetries(const TelemetryRetries&) = delete;
  TelemetryRetries& operator=(const TelemetryRetries&) = delete;

  // Manage splits an owner off the tab after its write for the session failed: it
  // takes telemetry_retry_mu_ and the records' locks but not the App lock, so it may
  // be called with the App lock held or not (the caller keeps others off the tab's
  // lease meanwhile), and it waits for a write of the tab's record in flight. Nothing
  // is split without a tab, an unsaved record or a session path; during a deletion
  // of the session or after shutdown the record is given up and the lease released.
  // (AddTelemetryRetryOwner registers a ready-made owner as it is.)
  void ManageTelemetryRetryAfterFailure(const std::shared_ptr<WorkspaceTab>& tab,
                                        std::string_view session_path);
  struct TelemetryRetrySplit;
  // The split alone, for a caller that holds the App lock for writing; it calls
  // Finish on the result after releasing that lock.
  TelemetryRetrySplit SplitTelemetryRetryOwnerLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                                     std::string_view session_path);
  // For a tab about to bind the session, before it takes the session's lease, with
  // none of the App's locks held: when a retry owner holds the session, it is stopped
  // (a write of it in flight is waited for), its writer lease becomes the tab's (one
  // the tab held on another session is released) and its record the tab's, begun as
  // BeginTabTelemetryFor begins it and then replaced by the owner's (unsaved changes
  // are written a second later; a later BeginTabTelemetryFor of the same session keeps
  // them). True when an owner was taken back; false, and nothing changed, without an
  // owner or while the session is being deleted.
  bool TakeBackTelemetryRetryOwner(const std::shared_ptr<WorkspaceTab>& tab, std::string_view session_path);
  // The registered owner of the session, else null.
  std::shared_ptr<WorkspaceTab> TelemetryRetryOwner(std::string_view session_path);
  // A deletion of a session's files holds its owner back: Pause stops it (waiting for
  // a write in flight) so that nothing writes the sidecar while the files move; the
  // handle's Finish(restore) ends this caller's part: false when the session is gone,
  // true when it is still there. Overlapping deletions of one session share the pause
  // and the last to finish decides: any one succeeding drops the owner, else a dirty
  // owner is registered again and resumes. Begin pauses and returns the finish of a
  // deletion that counts as succeeded.
  struct TelemetryRetryDeletionTxn;
  TelemetryRetryDeletionTxn PauseTelemetryRetryOwnerDeletion(std::string_view session_path);
  std::function<void()> BeginTelemetryRetryOwnerDeletion(std::string_view session_path);

  // Registers as they are, for tests.
  void AddTelemetryRetryOwner(std::string key, std::shared_ptr<WorkspaceTab> tab);
  void AddTelemetryRetryDeletion(std::string path, std::shared_ptr<PendingTelemetryDeletion> deletion);

  // The shutdown's part, with the App lock held: no owner is split off or resumed
  // from here on; every registered owner and the owner of every deletion in progress
  // (which then counts as committed) go to add, and neither is registered any more.
  void CloseTelemetryRetries(const std::function<void(const std::shared_ptr<WorkspaceTab>&)>& add);
  // Lets go of the owners registered since, once the shutdown has released its tabs.
  void DropTelemetryRetryOwners();

 private:
  // The pause of a deletion in progress beside its entry in telemetry_retry_deleting_,
  // under telemetry_retry_mu_.
  struct TelemetryRetryPause;
  void CompleteTelemetryRetryOwner(const std::shared_ptr<WorkspaceTab>& owner, const std::string& sidecar,
                                   uint64_t generation);
  void FinishTelemetryRetryDeletion(TelemetryRetryDeletionTxn& txn, bool restore);
  // Sets the owner's completion hook and marks its record unsaved, which arms its
  // next write; under telemetry_retry_mu_ once it is registered.
  void ArmTelemetryRetryOwner(const std::shared_ptr<WorkspaceTab>& owner);

  TabRegistry& registry_;
  CommitSessionLease commit_session_lease_;
  BeginTabTelemetry begin_tab_telemetry_;

  std::mutex telemetry_retry_mu_;
  std::map<std::string, std::shared_ptr<WorkspaceTab>> telemetry_retry_owners_;
  std::map<std::string, std::shared_ptr<PendingTelemetryDeletion>> telemetry_retry_deleting_;
  bool telemetry_retry_closed_ = false;
  std::map<std::string, std::shared_ptr<TelemetryRetryPause>> telemetry_retry_pauses_;
};

// What a split leaves to do once the App lock is released: records to bring to rest
// (the tab's, a superseded owner's), which waits for their writes in flight.
struct TelemetryRetries::TelemetryRetrySplit {
  std::shared_ptr<WorkspaceTab> owner;  // the registered new owner, else null
  std::vector<std::shared_ptr<telemetry::TabTelemetry>> retire;
  void Finish();
};

struct TelemetryRetries::TelemetryRetryPause {
  std::shared_ptr<PendingTelemetryDeletion> shared;  // the entry in telemetry_retry_deleting_
  int depth = 1;
  bool dirty = false;
  telemetry::TelemetryFlushHook persisted;
  std::promise<void> ready_promise;
  std::shared_future<void> ready = ready_promise.get_future().share();
};

// One caller's part of a deletion; finishes once (a handle that is dropped unfinished
// holds the owner back until shutdown).
struct TelemetryRetries::TelemetryRetryDeletionTxn {
  TelemetryRetries* retries = nullptr;
  std::string key;
  std::shared_ptr<TelemetryRetryPause> pause;  // null when nothing was paused
  bool finished = false;
  void Finish(bool restore) {
    if (retries != nullptr) retries->FinishTelemetryRetryDeletion(*this, restore);
  }
};

}  // namespace kestrune::desktop
