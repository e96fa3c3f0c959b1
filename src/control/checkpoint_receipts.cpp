// The writer side of the checkpoint manager: the before-image of every writer edit,
// a direct-writer checkpoint for edits outside a user turn, and the routes that send
// each receipt to the store holding its edit's before-image, whatever was bound since.
#include "checkpoint/store.h"
#include "control/checkpoint_manager.h"

namespace kestrune::control {

// Store calls run without mu_, so the store and turn are copied under the lock first and the
// binding is compared again before a route is registered. With no store bound the edit goes ahead
// without a before-image or a route. An error from here means that no before-image was confirmed
// for the edit.
Error CheckpointManager::snapshot(const diff::Change& change) {
  std::shared_ptr<checkpoint::Store> store;
  int64_t turn;
  {
    std::lock_guard lock(mu_);
    store = store_;
    turn = turn_;
  }
  if (!store) return {};
  if (Error err = store->MutationError()) return err;
  if (Error err = ensureWriterCheckpoint(store, turn)) return err;
  {
    std::lock_guard lock(mu_);
    // A rebind before this check refuses the edit. One after it does no harm: the before-image
    // still goes to the local store, and the route leads the receipt there too.
    if (store_ != store) return checkpoint::SaidError(i18n::text::kErrWriterStoreChangedBeforeSnapshot);
    if (change.correlation.empty()) return checkpoint::SaidError(i18n::text::kErrWriterSnapshotNoCorrelation);
    if (Error err = registerReceiptRouteLocked(change.correlation, store)) return err;
  }
  Error err = store->SnapshotChecked(change);
  // The route exists before the before-image is taken, so a failure has to withdraw it, or a retry
  // with the same correlation would be refused as already routed.
  if (err) removeRouteIf(change.correlation, [&](const ReceiptRoute& r) { return r.store == store; });
  return err;
}

Error CheckpointManager::ensureWriterCheckpoint(const std::shared_ptr<checkpoint::Store>& store,
                                                int64_t turn) {
  checkpoint::EnsureResult ensured = store->EnsureWriterCheckpointLeaseHeld(turn, "direct writer", 0);
  if (ensured.err) return ensured.err;
  if (!ensured.opened) return {};
  std::lock_guard lock(mu_);
  // The store has opened its checkpoint by now, but the manager's counters move only if they still
  // describe that store and turn. With turn 4 unchanged, turn_ becomes 5, bound_[4] becomes 0 and
  // the epoch rises by one.
  if (store_ != store || turn_ != turn) {
    return checkpoint::SaidError(i18n::text::kErrWriterStoreChangedWhileOpening);
  }
  turn_++;
  bound_[turn] = 0;
  epoch_++;
  return {};
}

// Expects mu_ to be held. A correlation already routed is refused, not overwritten, since the
// earlier edit's receipt would then go to the wrong store.
Error CheckpointManager::registerReceiptRouteLocked(const std::string& correlation,
                                                    std::shared_ptr<checkpoint::Store> store) {
  if (receipt_routes_.contains(correlation)) {
    return checkpoint::SaidError(i18n::text::kErrWriterCorrelationRoutedFmt, correlation);
  }
  if (receipt_routes_.size() >= kMaxCheckpointReceiptRoutes) {
    return checkpoint::SaidError(i18n::text::kErrWriterRouteCapacityFmt, kMaxCheckpointReceiptRoutes);
  }
  receipt_routes_[correlation] = {std::move(store), ++receipt_seq_};
  return {};
}

Error CheckpointManager::recordWriteReceipt(const checkpoint::EditReceipt& receipt) {
  const std::string& correlation = receipt.change.correlation;
  if (correlation.empty()) return checkpoint::SaidError(i18n::text::kErrReceiptRecordNoCorrelation);
  ReceiptRoute route;
  std::function<checkpoint::RecordResult(checkpoint::Store&, const checkpoint::EditReceipt&)> resolve;
  {
    std::lock_guard lock(mu_);
    auto it = receipt_routes_.find(correlation);
    if (it != receipt_routes_.end()) route = it->second;
    resolve = stand_ins_.resolve_receipt;
  }
  // A correlation that was not found leaves the default route, whose store is null.
  if (!route.store) return checkpoint::SaidError(i18n::text::kErrReceiptNoStoreRouteFmt, correlation);
  checkpoint::RecordResult result =
      resolve ? resolve(*route.store, receipt) : route.store->ResolveWriteReceipt(receipt);
  // An unsettled receipt keeps its route, so a later try reaches the same store.
  if (result.recorded) {
    // The lock was released while the store settled the receipt, so the sequence number is
    // compared as well: if route 7 was replaced by route 8 on the same store, route 8 stays.
    removeRouteIf(correlation,
                  [&](const ReceiptRoute& r) { return r.store == route.store && r.seq == route.seq; });
  }
  return result.err;
}

// Takes mu_ itself and runs the predicate under it, so the callers finish their own locked blocks
// first.
void CheckpointManager::removeRouteIf(const std::string& correlation,
                                      const std::function<bool(const ReceiptRoute&)>& same) {
  std::lock_guard lock(mu_);
  auto it = receipt_routes_.find(correlation);
  if (it != receipt_routes_.end() && same(it->second)) receipt_routes_.erase(it);
}

}  // namespace kestrune::control
