// The selective-reject service of one bound session: it lets the user undo one agent
// hunk of one file without touching anything else. This side previews: it asks the
// host for what it vouches for about the hunk now, plans the exact bytes the file
// would hold with the hunk reverted, and keeps that as a single-use preview with its
// own handle on the workspace root, stored under the workspace-mutation lease so that
// it is ordered with every workspace change and every invalidation.
//
//   auto service = TRY(NewService(lease, checkpoint_dir, resolver, record, turn, lookup, recovery,
//                                 options));
//   RejectPreview preview = TRY(service->PreviewReject(tab_id, snapshot_id, hunk_id));
//   show(Json(preview));  // the bytes it promises are preview.result_fingerprint
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "checkpoint/records.h"
#include "fileutil/root.h"
#include "mutation/lease.h"
#include "provenance/intent_store.h"
#include "provenance/preview_store.h"
#include "provenance/reject_ids.h"
#include "provenance/reject_records.h"

namespace kestrune::provenance {

inline const Error kErrRejectServiceClosed = Error::New("selective reject service is closed");

// The host's answer for a tab, snapshot and hunk. On error it returns no handle open.
using RejectSnapshotResolver = std::function<Result<RejectSnapshotAuthority>(
    std::string_view tab_id, std::string_view snapshot_id, std::string_view hunk_id)>;
// Records a user-authorised receipt: whether it reached durable storage.
using RecordReceiptFunc = std::function<Result<bool>(const checkpoint::WriteReceipt&)>;
using CurrentTurnFunc = std::function<Result<int64_t>()>;
// The receipt of an id, or none when the journal has no such receipt.
using LookupReceiptFunc = std::function<Result<std::optional<checkpoint::WriteReceipt>>(std::string_view)>;
using RecoveryAuthorityFunc = std::function<Result<RejectRecoveryAuthority>()>;

class rejectSnapshotSource {
 public:
  virtual ~rejectSnapshotSource() = default;
  virtual Result<RejectSnapshotAuthority> ResolveRejectSnapshot(std::string_view tab_id,
                                                                std::string_view snapshot_id,
                                                                std::string_view hunk_id) = 0;
};

class rejectReceiptStore {
 public:
  virtual ~rejectReceiptStore() = default;
  virtual Result<int64_t> CurrentReceiptTurn() = 0;
  virtual Result<std::optional<checkpoint::WriteReceipt>> LookupReceipt(std::string_view receipt_id) = 0;
  virtual Result<bool> RecordUserAuthorizedReceipt(const checkpoint::WriteReceipt& receipt) = 0;
};

class Service;
struct rejectRecoveryDecision;

struct rejectTransactionOps;

// Points where tests stop a preview between its steps.
struct rejectServiceHooks {
  std::function<void()> before_store;  // the lease is held, the service lock not yet
  std::function<void()> before_write;  // the intent is durable, the file not yet replaced
  // Sees, and may replace, the operations of each reject transaction before it runs.
  std::function<void(rejectTransactionOps&)> transaction;
};

struct ServiceOptions {
  const Clock* clock = nullptr;  // null: the system clock
  RandomSource random;           // empty: the system's secure random source
  // Opens the intent journal in the session's checkpoint directory; empty: the
  // durable store.
  std::function<Result<std::unique_ptr<rejectIntentStore>>(const std::string& dir)> open_intents;
  // Finishes, abandons or blocks on an intent an interrupted reject left behind;
  // empty: Service::recoverOnRestart.
  std::function<Error(Service&)> recover_on_restart;
  rejectServiceHooks hooks;
};

class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // A single-use preview of rejecting hunk_id, with its id set, or why there is none.
  // Nothing is stored and no handle stays open when it fails.
  Result<RejectPreview> PreviewReject(std::string_view tab_id, std::string_view snapshot_id,
                                      std::string_view hunk_id);

  // Carries out a stored preview: the file loses the hunk, the journal gains a
  // user-authorised receipt. An error only when the preview cannot be taken or the
  // service was retired while the snapshot was resolved; every other ending is a
  // result with its outcome.
  Result<RejectResult> ApplyReject(std::string_view tab_id, std::string_view preview_id, bool force);

  // Retires the service: no preview is stored afterwards, the stored ones turn stale,
  // and, once no apply is inside its transaction, the intent journal is closed once;
  // its error is kept and returned again.
  Error Close();
  bool isClosed() const;
  // Closes the service to new work, for a caller that holds the lease; the stored
  // previews turn stale the first time only. The reason is for the caller's records.
  void RetireLeaseHeld(std::string_view reason);
  // Returns once no apply of this service is between its last check of the closed
  // flag and the end of its transaction. After a retirement that is for good, so a
  // new service of the session may then judge the intent on disk without racing it.
  void AwaitTransactions();
  // Every stored preview turns stale; the service stays open.
  void InvalidatePreviews(std::string_view reason);
  // The same, when the host's authority over the session moved.
  void InvalidateAuthority(std::string_view reason) { InvalidatePreviews(reason); }

  // The intent that blocks the workspace, for the host to show; none when there is none.
  Result<std::optional<rejectIntent>> LoadRejectIntentForRecovery();
  // Lifts the block recovery_id set once the user accepts the file as it is: the
  // intent is forgotten first, so no later service blocks on it again.
  Error ResolveRejectRecovery(std::string_view recovery_id);
  // Judges the intent an interrupted reject left: finishes it, forgets it, or blocks
  // the lease under its id. An error only when the intent cannot be read, or a block
  // could not be set.
  Error recoverOnRestart();

  const std::shared_ptr<mutation::Lease>& MutationLease() const { return lease_; }
  rejectPreviewStore& previews() { return *previews_; }

 private:
  friend Result<std::unique_ptr<Service>> newRejectService(std::shared_ptr<mutation::Lease> lease,
                                                           std::unique_ptr<rejectIntentStore> intents,
                                                           std::unique_ptr<rejectSnapshotSource> snapshots,
                                                           std::unique_ptr<rejectReceiptStore> receipts,
                                                           RecoveryAuthorityFunc recovery_authority,
                                                           const Clock* clock, RandomSource random,
                                                           rejectServiceHooks hooks);
  Service() = default;

  Error refuseWhileBlocked() const;
  Result<RejectPreview> storePreview(rejectPreviewBinding binding);
  RejectResult applyUnderLease(rejectPreviewBinding& binding, const RejectSnapshotAuthority& fresh,
                               bool force);
  rejectTransactionOps transactionOps(const fileutil::Root& root, const std::string& current,
                                      const rejectIntent& intent);
  Result<rejectRecoveryDecision> judgeIntent(const rejectIntent& intent);
  Error recordRecoveredReceipt(const checkpoint::WriteReceipt& built);

  std::shared_ptr<mutation::Lease> lease_;
  std::unique_ptr<rejectIntentStore> intents_;
  std::unique_ptr<rejectSnapshotSource> snapshots_;
  std::unique_ptr<rejectReceiptStore> receipts_;
  std::unique_ptr<rejectPreviewStore> previews_;
  RecoveryAuthorityFunc recovery_authority_;
  RandomSource random_;
  const Clock* clock_ = nullptr;
  // Enters a transaction unless retired; false when retired.
  bool enterTransaction();
  void leaveTransaction();

  rejectServiceHooks hooks_;
  mutable std::mutex mu_;  // guards closed_ and in_transaction_
  std::condition_variable transactions_done_;
  bool closed_ = false;
  int in_transaction_ = 0;
  std::once_flag close_once_;
  Error close_err_;
};

// Builds the service of a session: opens the intent journal in intent_dir, and runs
// the recovery of an interrupted reject before anything else can use it.
Result<std::unique_ptr<Service>> NewService(std::shared_ptr<mutation::Lease> lease,
                                            const std::string& intent_dir, RejectSnapshotResolver resolver,
                                            RecordReceiptFunc record, CurrentTurnFunc current_turn,
                                            LookupReceiptFunc lookup,
                                            RecoveryAuthorityFunc recovery_authority, ServiceOptions options);

Result<std::unique_ptr<Service>> newRejectService(std::shared_ptr<mutation::Lease> lease,
                                                  std::unique_ptr<rejectIntentStore> intents,
                                                  std::unique_ptr<rejectSnapshotSource> snapshots,
                                                  std::unique_ptr<rejectReceiptStore> receipts,
                                                  RecoveryAuthorityFunc recovery_authority,
                                                  const Clock* clock, RandomSource random,
                                                  rejectServiceHooks hooks = {});

// The intent of applying preview to a file that holds current, its ids drawn from random.
Result<rejectIntent> rejectIntentFromPreview(std::string_view current, int64_t turn,
                                             const RandomSource& random, const RejectPreview& preview);

// The preview of rejecting hunk_id under authority, planned but not yet stored.
Result<RejectPreview> newRejectPreview(std::string_view hunk_id, const RejectSnapshotAuthority& authority);

}  // namespace kestrune::provenance
