// The controller's bookkeeping over the checkpoint journal of the bound session: which
// store is bound, the number the next user turn gets, where in the transcript each
// checkpoint turn began, and a binding epoch that long operations (rewind, undo,
// summaries, selective reject) capture to prove that nothing moved under them.
// It also routes each writer's receipt to the store that took the same edit's
// before-image, and carries the controller's side of the two-phase truncate.
//
//   CheckpointManager m(lease);
//   m.rebind(dir, root, transcript);                  // a new store; the epoch rises
//   auto begun = m.beginLeaseHeld(prompt, msg_count);  // caller holds the lease
//   auto binding = m.restoreBinding();                 // ... long work ...
//   if (!m.bindingCurrent(binding)) return stale;
//
// The manager does no file work of its own and never takes the lease; its one lock
// guards only its own fields and is released around every store call except the
// turn begin, which keeps turn numbers in step with the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "checkpoint/records.h"

namespace kestrune::checkpoint {
struct DurableResult;
struct LookupResult;
struct RecordResult;
class Store;
struct TranscriptIdentity;
struct TruncatePreparation;
}  // namespace kestrune::checkpoint
namespace kestrune::mutation {
class Lease;
}

namespace kestrune::control {

// Asked of a session whose checkpoint store could not be opened.
inline const Error kErrCheckpointsUnavailable = Error::New("checkpoints unavailable");

inline constexpr size_t kMaxCheckpointReceiptRoutes = 1024;

// The store bound at one moment and the epoch it was bound with.
struct CheckpointStoreBinding {
  std::shared_ptr<checkpoint::Store> store;  // absent: checkpoints are off
  uint64_t epoch = 0;
};

struct CheckpointBegin {
  int64_t turn = 0;
  std::string association_id;
  bool opened = false;
};

struct CheckpointBoundary {
  int64_t index = 0;
  bool found = false;
  bool current = false;
};

// What provenance readers get: the journal and whether the binding held while it
// was read.
struct CheckpointProvenanceSnapshot {
  uint64_t ControllerEpoch = 0;
  checkpoint::JournalView Journal;
  bool Current = false;
};

class CheckpointManager {
 public:
  explicit CheckpointManager(std::shared_ptr<mutation::Lease> lease) : lease_(std::move(lease)) {}
  CheckpointManager(const CheckpointManager&) = delete;
  CheckpointManager& operator=(const CheckpointManager&) = delete;

  // Opens (loading and recovering) the journal in dir and binds it; an empty dir
  // keeps checkpoints in memory. Routes of edits in flight stay with their stores.
  void rebind(std::string_view dir, std::string_view root, std::string_view transcript_path);
  bool enabled() const;

  // The checkpoint of a user turn whose message takes msg_index; not opened when
  // checkpoints are off, the journal is blocked or the store refused.
  CheckpointBegin beginLeaseHeld(std::string_view prompt, int64_t msg_index);

  // Message index -> turn; the smaller turn wins an index that two share.
  std::map<int64_t, int64_t> turnsByMessageIndex() const;
  CheckpointBoundary boundary(int64_t turn) const;
  CheckpointBoundary boundaryForBinding(const CheckpointStoreBinding& binding, int64_t turn) const;
  std::vector<checkpoint::Meta> list() const;
  checkpoint::JournalView journal() const;
  CheckpointProvenanceSnapshot provenanceSnapshot() const;
  CheckpointStoreBinding restoreBinding() const;
  bool bindingCurrent(const CheckpointStoreBinding& binding) const;
  bool hasTurn(int64_t turn) const;

  // The before-edit and after-edit sides of every writer call.
  Error snapshot(const diff::Change& change);
  Error recordWriteReceipt(const checkpoint::EditReceipt& receipt);

  // The receipt store handed to the selective-reject service.
  checkpoint::DurableResult recordUserAuthorizedReceipt(checkpoint::WriteReceipt receipt);
  Result<int64_t> currentReceiptTurn() const;
  checkpoint::LookupResult lookupReceipt(std::string_view receipt_id) const;

  // The two-phase conversation truncate; the caller holds the lease throughout.
  Result<checkpoint::TruncatePreparation> prepareTruncate(int64_t from_turn,
                                                          const checkpoint::TranscriptIdentity& before,
                                                          const checkpoint::TranscriptIdentity& after);
  Error markTruncateTranscriptCommitted(const checkpoint::TruncatePreparation& prep);
  Error abortPreparedTruncate(const checkpoint::TruncatePreparation& prep);
  // Finishes the truncate and forgets the turns from prep.from_turn on, unless the
  // store reports its journal unchanged.
  Error truncatePrepared(const checkpoint::TruncatePreparation& prep);

  // After a summary rewrote the conversation: forgets every boundary, when binding is
  // still current.
  bool clearBoundsForBinding(const CheckpointStoreBinding& binding);

  // Stand-ins for store operations, so tests can act between the manager's steps;
  // an empty one leaves the store's own.
  struct StoreStandIns {
    std::function<Error(checkpoint::Store&, const checkpoint::TruncatePreparation&)> truncate = nullptr;
    std::function<checkpoint::RecordResult(checkpoint::Store&, const checkpoint::EditReceipt&)>
        resolve_receipt = nullptr;
    std::function<Error(checkpoint::Store&, int64_t turn, std::string_view prompt, int64_t msg_index)> begin =
        nullptr;
    std::function<checkpoint::JournalView(const checkpoint::Store&)> journal = nullptr;
  };
  void setStoreStandInsForTest(StoreStandIns stand_ins);

  // For tests: the next turn number and the routes of edits in flight.
  int64_t nextTurnForTest() const;
  size_t receiptRoutesForTest() const;

 private:
  struct ReceiptRoute {
    std::shared_ptr<checkpoint::Store> store;
    uint64_t seq = 0;
  };
  Error registerReceiptRouteLocked(const std::string& correlation, std::shared_ptr<checkpoint::Store> store);
  // Opens a direct-writer checkpoint when no turn is active; fails when the binding
  // moved while it did.
  Error ensureWriterCheckpoint(const std::shared_ptr<checkpoint::Store>& store, int64_t turn);
  void removeRouteIf(const std::string& correlation, const std::function<bool(const ReceiptRoute&)>& same);
  std::shared_ptr<checkpoint::Store> boundStore() const;
  bool currentLocked(const CheckpointStoreBinding& binding) const;
  StoreStandIns standIns() const;

  mutable std::mutex mu_;
  std::shared_ptr<checkpoint::Store> store_;
  int64_t turn_ = 0;
  std::map<int64_t, int64_t> bound_;
  uint64_t epoch_ = 0;
  const std::shared_ptr<mutation::Lease> lease_;
  std::map<std::string, ReceiptRoute, std::less<>> receipt_routes_;
  uint64_t receipt_seq_ = 0;
  StoreStandIns stand_ins_;
};

}  // namespace kestrune::control
