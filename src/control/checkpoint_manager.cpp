// The binding, the turn begin, the reads and the truncate steps of the checkpoint
// manager.
#include "control/checkpoint_manager.h"

#include <string>

#include "checkpoint/errors.h"
#include "checkpoint/plans.h"
#include "checkpoint/store.h"
#include "i18n/shown.h"

namespace kestrune::control {

// Puts a newly opened store in place of the bound one and takes over its turn number and
// boundaries.
void CheckpointManager::rebind(std::string_view dir, std::string_view root,
                               std::string_view transcript_path) {
  // Opening and reading happen before the lock is taken, so other callers are not held up by them.
  // The results wait in locals, and the four fields then change together.
  std::shared_ptr<checkpoint::Store> store = checkpoint::Store::NewWithTranscriptAndLease(
      std::string(dir), std::string(root), std::string(transcript_path), lease_);
  int64_t next = store->NextTurn();
  std::map<int64_t, int64_t> bounds = store->Bounds();
  std::lock_guard lock(mu_);
  store_ = std::move(store);
  turn_ = next;
  bound_ = std::move(bounds);
  // Rises even when the same directory is bound again, so that bindings captured earlier go stale.
  epoch_++;
}

bool CheckpointManager::enabled() const {
  std::lock_guard lock(mu_);
  return store_ != nullptr;
}

CheckpointBegin CheckpointManager::beginLeaseHeld(std::string_view prompt, int64_t msg_index) {
  std::lock_guard lock(mu_);
  if (!store_ || store_->MutationError()) return {};
  Error err = stand_ins_.begin ? stand_ins_.begin(*store_, turn_, prompt, msg_index)
                               : store_->BeginLeaseHeld(turn_, prompt, msg_index);
  // The error goes no further: the turn runs without a checkpoint.
  if (err) return {};
  // Checked before any field changes: a begin that left no association id keeps the next number,
  // the boundaries and the epoch as they were.
  std::optional<std::string> association = store_->AssociationID(turn_);
  if (!association || association->empty()) return {};
  // With turn_ at 3 the checkpoint gets number 3 and the next one will get 4.
  int64_t opened = turn_++;
  bound_[opened] = msg_index;
  epoch_++;
  return {opened, std::move(*association), true};
}

std::map<int64_t, int64_t> CheckpointManager::turnsByMessageIndex() const {
  std::lock_guard lock(mu_);
  // With turns 1 and 2 both at index 2, try_emplace keeps turn 1 and ignores turn 2.
  std::map<int64_t, int64_t> out;
  // bound_ is ordered by turn, so the first turn seen at an index is the smallest.
  for (const auto& [turn, index] : bound_) out.try_emplace(index, turn);
  return out;
}

CheckpointBoundary CheckpointManager::boundary(int64_t turn) const {
  std::lock_guard lock(mu_);
  auto it = bound_.find(turn);
  // Index 0 is only a filler here, and also a valid position, so callers must look at found first.
  // No binding is asked about, hence current is true.
  if (it == bound_.end()) return {0, false, true};
  return {it->second, true, true};
}

CheckpointBoundary CheckpointManager::boundaryForBinding(const CheckpointStoreBinding& binding,
                                                         int64_t turn) const {
  std::lock_guard lock(mu_);
  // A stale binding is told apart from an unknown turn: here current is false, below it is true
  // with found false.
  if (!currentLocked(binding)) return {0, false, false};
  auto it = bound_.find(turn);
  if (it == bound_.end()) return {0, false, true};
  return {it->second, true, true};
}

std::vector<checkpoint::Meta> CheckpointManager::list() const {
  // The local pointer keeps the store alive while it is read without the lock, even if a rebind
  // replaces it meanwhile.
  auto store = boundStore();
  if (!store) return {};
  return store->List();
}

checkpoint::JournalView CheckpointManager::journal() const {
  auto store = boundStore();
  if (!store) return checkpoint::JournalView{};
  return store->Journal();
}

CheckpointProvenanceSnapshot CheckpointManager::provenanceSnapshot() const {
  CheckpointStoreBinding read = restoreBinding();
  // With no store there is nothing to read, so the empty view counts as current.
  if (!read.store) return {read.epoch, checkpoint::JournalView{}, true};
  auto journal_store = standIns().journal;
  checkpoint::JournalView view = journal_store ? journal_store(*read.store) : read.store->Journal();
  // The epoch is the one from before the read, and the comparison runs after it, so a begin or
  // rebind in between yields false.
  return {read.epoch, std::move(view), bindingCurrent(read)};
}

CheckpointStoreBinding CheckpointManager::restoreBinding() const {
  // Store and epoch are read under one lock; taken separately, they could come from two different
  // bindings.
  std::lock_guard lock(mu_);
  return {store_, epoch_};
}

bool CheckpointManager::bindingCurrent(const CheckpointStoreBinding& binding) const {
  std::lock_guard lock(mu_);
  return currentLocked(binding);
}

bool CheckpointManager::currentLocked(const CheckpointStoreBinding& binding) const {
  // The caller must hold mu_. Both halves are needed: a begin raises the epoch while the store
  // stays the same.
  return binding.store == store_ && binding.epoch == epoch_;
}

bool CheckpointManager::hasTurn(int64_t turn) const {
  // Asks the store's list and not bound_, so a turn is still found after clearBoundsForBinding has
  // forgotten its boundary.
  for (const auto& meta : list()) {
    if (meta.turn == turn) return true;
  }
  return false;
}

std::shared_ptr<checkpoint::Store> CheckpointManager::boundStore() const {
  std::lock_guard lock(mu_);
  return store_;
}

checkpoint::DurableResult CheckpointManager::recordUserAuthorizedReceipt(checkpoint::WriteReceipt receipt) {
  auto store = boundStore();
  // An error and not a quiet success, since otherwise the caller would take the receipt for
  // recorded.
  if (!store) return {false, i18n::SayError(i18n::text::kErrReceiptRecordNoStore)};
  return store->RecordUserAuthorizedReceipt(std::move(receipt));
}

Result<int64_t> CheckpointManager::currentReceiptTurn() const {
  auto store = boundStore();
  if (!store) return Fail(i18n::SayError(i18n::text::kErrReceiptTurnNoStore));
  return store->CurrentReceiptTurn();
}

checkpoint::LookupResult CheckpointManager::lookupReceipt(std::string_view receipt_id) const {
  auto store = boundStore();
  if (!store) return {{}, false, i18n::SayError(i18n::text::kErrReceiptLookupNoStore)};
  return store->LookupReceipt(receipt_id);
}

Result<checkpoint::TruncatePreparation> CheckpointManager::prepareTruncate(
    int64_t from_turn, const checkpoint::TranscriptIdentity& before,
    const checkpoint::TranscriptIdentity& after) {
  auto store = boundStore();
  // An empty preparation counts as success, so a conversation can be truncated while checkpoints
  // are off; the next two steps accept it in the same way.
  if (!store) return checkpoint::TruncatePreparation{};
  return store->PrepareTruncate(from_turn, before, after);
}

Error CheckpointManager::markTruncateTranscriptCommitted(const checkpoint::TruncatePreparation& prep) {
  auto store = boundStore();
  if (!store) return {};
  return store->MarkTruncateTranscriptCommitted(prep);
}

Error CheckpointManager::abortPreparedTruncate(const checkpoint::TruncatePreparation& prep) {
  auto store = boundStore();
  if (!store) return {};
  return store->AbortPreparedTruncate(prep);
}

Error CheckpointManager::truncatePrepared(const checkpoint::TruncatePreparation& prep) {
  CheckpointStoreBinding read = restoreBinding();
  Error err;
  if (read.store) {
    auto truncate_store = standIns().truncate;
    // Runs without the lock, so the binding can move during the call; that is why it is compared
    // again below.
    err = truncate_store ? truncate_store(*read.store, prep) : read.store->TruncatePrepared(prep);
    // The journal still has those turns, so the bookkeeping must keep them too.
    if (err && checkpoint::TruncateAuthorityOf(err) == checkpoint::kTruncateUnchanged) return err;
  }
  std::lock_guard lock(mu_);
  if (!currentLocked(read)) {
    // The store's own error takes precedence over the news that the binding moved.
    if (err) return err;
    // The old journal has been truncated, so the result says committed, while the fields are left
    // alone because they now describe another binding.
    return checkpoint::NewTruncateError(
        checkpoint::kTruncateCommitted,
        i18n::SayError(i18n::text::kErrCheckpointStoreChangedAfterTruncate));
  }
  // With turns 0 to 3 and from_turn 2, boundaries 0 and 1 stay and the next turn is 2 again. This
  // also happens when the store returned an error other than unchanged, and that error is then
  // returned.
  turn_ = prep.from_turn;
  bound_.erase(bound_.lower_bound(prep.from_turn), bound_.end());
  epoch_++;
  return err;
}

bool CheckpointManager::clearBoundsForBinding(const CheckpointStoreBinding& binding) {
  std::lock_guard lock(mu_);
  if (!currentLocked(binding)) return false;
  bound_.clear();
  // The binding just used goes stale as well, so clearing twice with it returns false the second
  // time. turn_ is not touched, so numbering goes on.
  epoch_++;
  return true;
}

void CheckpointManager::setStoreStandInsForTest(StoreStandIns stand_ins) {
  std::lock_guard lock(mu_);
  stand_ins_ = std::move(stand_ins);
}

CheckpointManager::StoreStandIns CheckpointManager::standIns() const {
  std::lock_guard lock(mu_);
  return stand_ins_;
}

int64_t CheckpointManager::nextTurnForTest() const {
  std::lock_guard lock(mu_);
  return turn_;
}

size_t CheckpointManager::receiptRoutesForTest() const {
  std::lock_guard lock(mu_);
  return receipt_routes_.size();
}

}  // namespace kestrune::control
