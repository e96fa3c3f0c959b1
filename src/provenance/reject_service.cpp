/*
 * Builds the selective-reject service, makes its previews and controls how it closes. NewService
 * wraps the host's callbacks, opens the intent journal, assembles the Service and runs recovery
 * before handing it out. A preview passes from the closed and blocked checks through the host's
 * snapshot and the plan to the preview store, where it is put with the lease and then mu_ held.
 * Closing keeps a strict order: the closed flag is set first, so no further transaction can enter,
 * then the running ones are waited for, and only then is the journal closed.
 */
#include "provenance/reject_service.h"

#include <algorithm>

#include "base/context.h"
#include "base/filepath.h"
#include "base/format.h"
#include "i18n/shown.h"
#include "mutation/refusal.h"
#include "provenance/reject_plan.h"

namespace kestrune::provenance {
namespace {

constexpr std::string_view kPreviewOwner = "selective-reject-preview";

// Calls a host callback; one that throws becomes an error.
template <class F>
auto guarded(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    // Takes anything thrown, not only std::exception, and has to run inside the handler, where the
    // current exception still exists. The call must return a Result, so that the error can be
    // returned as one.
    return std::unexpected(ErrorFromCurrentException());
  }
}

class callbackSnapshotSource : public rejectSnapshotSource {
 public:
  explicit callbackSnapshotSource(RejectSnapshotResolver resolve) : resolve_(std::move(resolve)) {}
  Result<RejectSnapshotAuthority> ResolveRejectSnapshot(std::string_view tab, std::string_view snapshot,
                                                        std::string_view hunk) override {
    return guarded([&] { return resolve_(tab, snapshot, hunk); });
  }

 private:
  RejectSnapshotResolver resolve_;
};

class callbackReceiptStore : public rejectReceiptStore {
 public:
  callbackReceiptStore(RecordReceiptFunc record, CurrentTurnFunc current_turn, LookupReceiptFunc lookup)
      : record_(std::move(record)), current_turn_(std::move(current_turn)), lookup_(std::move(lookup)) {}
  Result<int64_t> CurrentReceiptTurn() override {
    return guarded([&] { return current_turn_(); });
  }
  Result<std::optional<checkpoint::WriteReceipt>> LookupReceipt(std::string_view id) override {
    return guarded([&] { return lookup_(id); });
  }
  Result<bool> RecordUserAuthorizedReceipt(const checkpoint::WriteReceipt& receipt) override {
    return guarded([&] { return record_(receipt); });
  }

 private:
  RecordReceiptFunc record_;
  CurrentTurnFunc current_turn_;
  LookupReceiptFunc lookup_;
};

// A conflict only marks the preview; newRejectPreview still plans and returns it.
bool conflicted(const FileState& file) {
  return std::find(file.sources.begin(), file.sources.end(), kSourceExternalAfterAgent) != file.sources.end();
}

// Takes the retained root handle out of authority, so the binding owns it from here and the
// caller's return no longer closes it. The preview is moved last, after its ids and fingerprints
// have been copied from it.
rejectPreviewBinding bindingOf(RejectSnapshotAuthority& authority, RejectPreview preview) {
  rejectPreviewBinding b;
  b.tab_id = authority.tab_id;
  b.root_identity = authority.root_identity;
  b.session_id = authority.scope.session_id;
  b.controller_boot_id = authority.controller_boot_id;
  b.controller_epoch = authority.scope.controller_epoch;
  b.journal_generation = authority.scope.journal_generation;
  b.snapshot_id = preview.snapshot_id;
  b.hunk_id = preview.hunk_id;
  b.expected_fingerprint = preview.expected_fingerprint;
  b.result_fingerprint = preview.result_fingerprint;
  b.root_handle = std::move(authority.preview_root_handle);
  b.preview = std::move(preview);
  return b;
}

}  // namespace

// The preview's id stays empty until storePreview sets it. The snapshot is copied without handles,
// so the retained root travels only in the binding.
Result<RejectPreview> newRejectPreview(std::string_view hunk_id, const RejectSnapshotAuthority& authority) {
  if (authority.tab_id.empty() || authority.hunk_result.snapshot_id.empty() || hunk_id.empty()) {
    return std::unexpected(i18n::SayError(i18n::text::kRejectIncompleteAuthority));
  }
  rejectCandidate candidate = TRY(planRejectCandidate(hunk_id, authority));
  RejectPreview p;
  p.path = filepath::Clean(authority.file.path);
  p.hunk_id = hunk_id;
  p.expected_fingerprint = checkpoint::fingerprintBytes(authority.current_bytes);
  p.result_fingerprint = candidate.result_fingerprint;
  p.root = authority.root_identity;
  p.session_id = authority.scope.session_id;
  p.controller_epoch = authority.scope.controller_epoch;
  p.journal_generation = authority.scope.journal_generation;
  p.snapshot_id = authority.hunk_result.snapshot_id;
  p.conflict = conflicted(authority.file);
  p.snapshot = authority.CopyWithoutHandles();
  p.candidate = std::move(candidate);
  return p;
}

Service::~Service() {
  Close();
}

// The answer can be out of date once the lock is released, so storePreview looks at the flag again
// under mu_.
bool Service::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Service::RetireLeaseHeld(std::string_view) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Runs without mu_. A preview put before the flag was set is turned stale here, and a later one
  // finds closed_ set in storePreview, so none slips between.
  previews_->InvalidateAll();
}

void Service::InvalidatePreviews(std::string_view) {
  previews_->InvalidateAll();
}

// Check and count happen under one lock; apart, a closing thread could see a count of 0 in between
// and close the journal on a transaction about to start. Each true needs one leaveTransaction, a
// false none.
bool Service::enterTransaction() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++in_transaction_;
  return true;
}

void Service::leaveTransaction() {
  std::lock_guard lock(mu_);
  // Notified with mu_ held, so a waiting Close cannot wake and let the condition variable be
  // destroyed before the notify is done.
  if (--in_transaction_ == 0) transactions_done_.notify_all();
}

// Returns at once when the count is 0. Called from inside a transaction on the same thread, it
// would wait for itself.
void Service::AwaitTransactions() {
  std::unique_lock lock(mu_);
  transactions_done_.wait(lock, [this] { return in_transaction_ == 0; });
}

// The journal is closed only once no transaction can still write or clear an intent
// through it: one cut off there would end "recovery-required" for nothing.
Error Service::Close() {
  RetireLeaseHeld("close");
  AwaitTransactions();
  // A second caller arriving during the first close waits here until it is over, so both return
  // the same close_err_.
  std::call_once(close_once_, [this] {
    if (intents_) close_err_ = intents_->Close();
  });
  return close_err_;
}

// A recovery that blocks the lease refuses every preview, even one whose lease
// request slips in just as the block is lifted: the caller asks again.
Error Service::refuseWhileBlocked() const {
  // The id is read before the lease is asked for, so the message can still name it when the block
  // is lifted in between and the request succeeds.
  const std::string recovery = mutation::BlockedRecoveryID(lease_.get());
  if (recovery.empty()) return {};
  // Each refusal is said in the interface's language, the recovery's id and the cause
  // it was blocked with as they are, and stays the lease's own error underneath for
  // the callers that know it by its kind.
  auto release = mutation::Acquire(lease_.get(), Context::Background(), kPreviewOwner);
  if (!release) return mutation::SaidRefusal(release.error());
  (*release)();
  return Error::Wrap(i18n::SayF(i18n::text::kRejectPreviewBlockedByRecoveryFmt, recovery),
                     {mutation::kErrMutationBlocked});
}

Result<RejectPreview> Service::PreviewReject(std::string_view tab_id, std::string_view snapshot_id,
                                             std::string_view hunk_id) {
  if (isClosed()) return std::unexpected(kErrRejectServiceClosed);
  if (Error err = refuseWhileBlocked()) return std::unexpected(err);
  // Both handles are owned here: whatever is not handed to the store is closed when
  // this returns.
  RejectSnapshotAuthority authority = TRY(snapshots_->ResolveRejectSnapshot(tab_id, snapshot_id, hunk_id));
  if (!authority.root_handle.valid()) {
    return std::unexpected(i18n::SayError(i18n::text::kRejectAuthorityRootUnavailable));
  }
  // Two handles on one descriptor, say 7, would close it twice, and the second close could hit a
  // file that another thread had opened as 7 meanwhile. root_handle is known to be valid here, so
  // two unset handles cannot pass as shared.
  if (authority.preview_root_handle.fd() == authority.root_handle.fd()) {
    authority.preview_root_handle.Release();  // one descriptor, closed once through root_handle
    return std::unexpected(i18n::SayError(i18n::text::kRejectRootsShareOwnership));
  }
  // Asked again because the service may have been retired while the host was answering.
  if (isClosed()) return std::unexpected(kErrRejectServiceClosed);
  if (authority.tab_id != tab_id || authority.hunk_result.snapshot_id != snapshot_id ||
      findHunk(authority.hunk_result, hunk_id) == nullptr) {
    return std::unexpected(
        Error::Wrap(std::string(i18n::Say(i18n::text::kRejectPreviewAuthorityChanged)), {kErrRejectPreviewStale}));
  }
  RejectPreview preview = TRY(newRejectPreview(hunk_id, authority));
  if (!authority.preview_root_handle.valid()) {
    return std::unexpected(i18n::SayError(i18n::text::kRejectRetainedRootUnavailable));
  }
  return storePreview(bindingOf(authority, std::move(preview)));
}

Result<RejectPreview> Service::storePreview(rejectPreviewBinding binding) {
  // Lease first, then mu_: holders of the lease call RetireLeaseHeld, which takes mu_ in the same
  // order, so the reverse here could deadlock.
  mutation::Release release = TRY(mutation::Acquire(lease_.get(), Context::Background(), kPreviewOwner));
  if (hooks_.before_store) hooks_.before_store();
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected(kErrRejectServiceClosed);
  // Copied out before Put gets the binding; the id exists only once Put returns, so it is set
  // last.
  RejectPreview out = binding.preview.Exported();
  out.id = TRY(previews_->Put(binding));
  return out;
}

Result<std::unique_ptr<Service>> newRejectService(std::shared_ptr<mutation::Lease> lease,
                                                  std::unique_ptr<rejectIntentStore> intents,
                                                  std::unique_ptr<rejectSnapshotSource> snapshots,
                                                  std::unique_ptr<rejectReceiptStore> receipts,
                                                  RecoveryAuthorityFunc recovery_authority,
                                                  const Clock* clock, RandomSource random,
                                                  rejectServiceHooks hooks) {
  if (!lease || !intents || !snapshots || !receipts || !recovery_authority) {
    if (intents) intents->Close();  // it was handed over, so it is closed here
    return std::unexpected(Error::New(
        "selective reject service requires one shared lease, intent store, snapshot source, recovery "
        "authority, and receipt store"));
  }
  if (clock == nullptr) clock = &SystemClock();
  if (!random) random = SecureRandom();
  std::unique_ptr<Service> s(new Service());
  s->lease_ = std::move(lease);
  s->intents_ = std::move(intents);
  s->snapshots_ = std::move(snapshots);
  s->receipts_ = std::move(receipts);
  // Has to come before random is moved into random_ below, or the store would be given a
  // moved-from source.
  s->previews_ = std::make_unique<rejectPreviewStore>(*clock, random);
  s->recovery_authority_ = std::move(recovery_authority);
  s->random_ = std::move(random);
  // Only the pointer is kept, so a clock passed in has to outlive the service.
  s->clock_ = clock;
  s->hooks_ = std::move(hooks);
  return s;
}

Result<std::unique_ptr<Service>> NewService(std::shared_ptr<mutation::Lease> lease,
                                            const std::string& intent_dir, RejectSnapshotResolver resolver,
                                            RecordReceiptFunc record, CurrentTurnFunc current_turn,
                                            LookupReceiptFunc lookup,
                                            RecoveryAuthorityFunc recovery_authority,
                                            ServiceOptions options) {
  // Refused before the journal is opened, so there is nothing to close yet. A null lease is found
  // later by newRejectService, which closes the journal itself.
  if (!resolver || !record || !current_turn || !lookup || !recovery_authority) {
    return std::unexpected(Error::New(
        "selective reject service requires server snapshot, recovery authority, and receipt callbacks"));
  }
  if (!options.open_intents) options.open_intents = OpenRejectIntentStore;
  if (!options.recover_on_restart)
    options.recover_on_restart = [](Service& s) { return s.recoverOnRestart(); };
  std::unique_ptr<rejectIntentStore> intents = TRY(guarded([&] { return options.open_intents(intent_dir); }));
  auto service = newRejectService(
      std::move(lease), std::move(intents), std::make_unique<callbackSnapshotSource>(std::move(resolver)),
      std::make_unique<callbackReceiptStore>(std::move(record), std::move(current_turn), std::move(lookup)),
      std::move(recovery_authority), options.clock, std::move(options.random), std::move(options.hooks));
  if (!service) return service;
  {
    Error err;
    try {
      // Runs on the fully assembled service, because recovery works through its lease, journal and
      // receipts. A recovery that ends in a block returns no error, so the caller still gets a
      // service, with the lease blocked.
      err = options.recover_on_restart(**service);
    } catch (...) {
      err = ErrorFromCurrentException();
    }
    if (err) {
      (*service)->Close();
      return std::unexpected(err);
    }
  }
  return service;
}

}  // namespace kestrune::provenance
