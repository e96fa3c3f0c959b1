// Carrying out a stored preview: every fact it rested on is checked again under the
// workspace-mutation lease, and the write runs as a journalled transaction.
#include <unistd.h>

#include "base/context.h"
#include "base/format.h"
#include "fileutil/root_strict.h"
#include "i18n/shown.h"
#include "mutation/refusal.h"
#include "provenance/reject_recovery.h"
#include "provenance/reject_service.h"
#include "provenance/reject_stale.h"
#include "provenance/reject_transaction.h"
#include "provenance/text.h"

namespace kestrune::provenance {
namespace {

// The owner name given at both acquires in this file. A lease observer sees it, and a test waits
// for this exact text.
constexpr std::string_view kApplyOwner = "selective-reject";

// The reason a retired service gives, in the interface's language of the moment.
std::string authorityChanged() {
  return std::string(i18n::Say(i18n::text::kRejectAuthorityChanged));
}

// Without a preview the path and both fingerprints keep their defaults, so a caller that still
// wants the path reported sets it afterwards.
RejectResult outcome(std::string_view o, std::string reason, const RejectPreview* p = nullptr) {
  RejectResult r;
  r.outcome = o;
  r.reason = std::move(reason);
  if (p != nullptr) {
    r.path = p->path;
    r.before = p->expected_fingerprint;
    r.result = p->result_fingerprint;
  }
  return r;
}

// A rooted view of the handle the preview kept: the same directory, reopened through
// its descriptor rather than by name, so nothing renamed since can stand in for it.
Result<fileutil::Root> rootOfHandle(const fileutil::File& handle) {
  if (!handle.valid()) return std::unexpected(Error::New("retained root handle is closed"));
  // Descriptor 7 becomes "/proc/self/fd/7", which Linux resolves to the open directory itself. The
  // handle must stay open until this returns.
  return fileutil::Root::Open("/proc/self/fd/" + std::to_string(handle.fd()));
}

// Takes the lease just to learn its answer: a blocked lease gives the refusal to report. If the
// block was lifted meanwhile, the lease is returned at once and the empty Error lets the apply go
// on.
Error takeAndGiveBack(mutation::Lease* lease) {
  auto release = mutation::Acquire(lease, Context::Background(), kApplyOwner);
  if (!release) return release.error();
  (*release)();
  return {};
}

// Closes the kept root on whichever path the apply returns. It holds a reference, so it must be
// declared after the binding.
struct closeOnExit {
  rejectPreviewBinding& binding;
  ~closeOnExit() { binding.CloseRetainedRoot(); }
};

}  // namespace

Result<rejectIntent> rejectIntentFromPreview(std::string_view current, int64_t turn,
                                             const RandomSource& random, const RejectPreview& preview) {
  // Both sides must decode exactly because the receipt carries them as text, while the intent
  // keeps the raw bytes.
  auto before_text = exactUTF8(current);
  auto result_text = exactUTF8(preview.candidate.result_bytes);
  if (!before_text || !result_text) return std::unexpected(Error::New("reject texts are not exact UTF-8"));
  rejectIntent in;
  // Ids are drawn while nothing has been written yet, so a failing random source costs no more
  // than this apply.
  in.id = TRY(randomRejectID("reject", random));
  in.receipt_id = TRY(randomRejectID("receipt", random));
  in.tab_id = preview.snapshot.tab_id;
  in.root_identity = preview.root;
  in.root_handle_identity = preview.snapshot.root_handle_identity;
  in.session_id = preview.session_id;
  in.controller_boot_id = preview.snapshot.controller_boot_id;
  in.controller_epoch = preview.controller_epoch;
  in.journal_generation = preview.journal_generation;
  in.snapshot_id = preview.snapshot_id;
  in.hunk_id = preview.hunk_id;
  in.path = preview.path;
  in.before = preview.expected_fingerprint;
  in.result = preview.result_fingerprint;
  // Both sides are stored whole, so that a later start can tell which of them the file holds.
  in.before_bytes = std::string(current);
  in.result_bytes = preview.candidate.result_bytes;
  // The text format is taken from the result, the side that will be on disk once the reject is
  // done.
  in.encoding = result_text->encoding;
  in.eol = result_text->eol;
  in.bom = result_text->bom;
  in.final_newline = result_text->final_newline;
  in.turn = turn;
  checkpoint::EditReceipt& r = in.receipt;
  r.receipt_id = in.receipt_id;
  // The receipt's call id is the intent's id, and its receipt id is the one drawn above, which
  // ties the journal entry to this reject.
  r.call_id = in.id;
  r.tool = kRejectTool;
  r.change.path = in.path;
  r.change.kind = "modify";
  r.change.old_text = std::move(before_text->text);
  r.change.new_text = std::move(result_text->text);
  // The receipt is filled in as a success ahead of the write. It travels in the intent and enters
  // the journal only through the record step.
  r.succeeded = true;
  r.origin = checkpoint::kOriginUserAuthorized;
  r.operation = checkpoint::kOperationUpdate;
  r.paths = {in.path};
  r.complete = true;
  return in;
}

// Endings a user can meet come back as a RejectResult with an outcome; an unusable preview id or a
// service retired at the last moment comes back as an error. The order matters: block check, take,
// lease, second closed check, fresh snapshot, transaction.
Result<RejectResult> Service::ApplyReject(std::string_view tab_id, std::string_view preview_id, bool force) {
  if (isClosed()) return outcome(kRejectStale, authorityChanged());
  // Asked before the take, so that a blocked lease does not use up the single-use preview.
  if (const std::string blocked = mutation::BlockedRecoveryID(lease_.get()); !blocked.empty()) {
    if (Error err = takeAndGiveBack(lease_.get())) {
      RejectResult r = outcome(kRejectRecoveryRequired, mutation::SaidRefusalText(err));
      r.recovery_id = blocked;
      return r;
    }
  }
  // From here on the preview is spent, whatever the ending.
  rejectPreviewBinding binding = TRY(previews_->Take(tab_id, preview_id));
  closeOnExit close_kept{binding};
  const RejectPreview& preview = binding.preview;
  auto release = mutation::Acquire(lease_.get(), Context::Background(), kApplyOwner);
  if (!release) {
    // This id may be empty: a closed lease also refuses, with no recovery behind it.
    const std::string blocked = mutation::BlockedRecoveryID(lease_.get());
    RejectResult r = outcome(kRejectRecoveryRequired, mutation::SaidRefusalText(release.error()), &preview);
    r.recovery_id = blocked;
    return r;
  }
  // Destructors run in reverse order: the transaction is left first, then the lease is given back,
  // and the kept root is closed last.
  struct giveBack {
    mutation::Release& r;
    ~giveBack() { r(); }
  } give_back{*release};
  // The service may have been retired while this call waited for the lease, which the check at the
  // top could not see.
  if (isClosed()) return outcome(kRejectStale, authorityChanged(), &preview);
  Result<RejectSnapshotAuthority> fresh =
      snapshots_->ResolveRejectSnapshot(tab_id, preview.snapshot_id, preview.hunk_id);
  if (!fresh) {
    // The snapshot no longer stands, so the path is reported without the preview's fingerprints.
    RejectResult r = outcome(kRejectStale, fresh.error().Text());
    r.path = preview.path;
    return r;
  }
  if (!fresh->root_handle.valid()) return outcome(kRejectStale, "stale-root-handle", &preview);
  // From this check on a retirement waits for the apply before the journal moves on.
  if (!enterTransaction()) return std::unexpected(kErrRejectServiceClosed);
  struct leave {
    Service* s;
    ~leave() { s->leaveTransaction(); }
  } left{this};
  // The write goes through the root the preview kept, so this second handle can be closed early.
  fresh->preview_root_handle.Close();
  return applyUnderLease(binding, *fresh, force);
}

// Steps after every authority was re-checked: read, re-plan, journal and write.
RejectResult Service::applyUnderLease(rejectPreviewBinding& binding, const RejectSnapshotAuthority& fresh,
                                      bool force) {
  const RejectPreview& preview = binding.preview;
  Result<fileutil::Root> root = rootOfHandle(binding.RetainedRoot());
  // A failed reopen is carried into the same Result, so one check below covers both the root and
  // the read.
  Result<std::string> current = root ? fileutil::ReadFileRootStrictReauthorized(&*root, preview.path)
                                     : Result<std::string>(std::unexpected(root.error()));
  if (!current) return outcome(kRejectStale, "stale-current-fingerprint", &preview);
  std::string kept;
  // The plan runs against a callback that merely keeps the bytes, so nothing reaches the disk
  // here. kRejectApplied at this point means the plan holds, not that the file changed.
  RejectResult planned = applyRejectCandidate(
      *current, force,
      [&](std::string_view bytes) {
        kept = bytes;
        return Error();
      },
      preview, fresh);
  if (planned.outcome != kRejectApplied) return planned;
  // The new plan must give the very bytes the preview promised; otherwise the user would get a
  // result that was not the one confirmed.
  if (kept != preview.candidate.result_bytes) {
    RejectResult r = outcome(kRejectStale, "stale-result-fingerprint");
    r.path = preview.path;
    return r;
  }
  Result<int64_t> turn = receipts_->CurrentReceiptTurn();
  if (!turn) {
    return outcome(kRejectIncomplete, i18n::SayF(i18n::text::kRejectResolveTurnFmt, turn.error()), &preview);
  }
  Result<rejectIntent> intent = rejectIntentFromPreview(*current, *turn, random_, preview);
  if (!intent) {
    return outcome(kRejectIncomplete, i18n::SayF(i18n::text::kRejectGenerateAuthorityFmt, intent.error()),
                   &preview);
  }
  // The write and record closures refer to root, current and intent, which are locals of this
  // call, so the ops must not outlive it.
  rejectTransactionOps ops = transactionOps(*root, *current, *intent);
  if (hooks_.transaction) hooks_.transaction(ops);
  RejectResult result = executeRejectTransaction(ops, *intent);
  if (result.outcome == kRejectRecoveryRequired) {
    // The block is set while ApplyReject still holds the lease, so no other writer can get in
    // between the failure and the block. A failure to block is added to the reason and leaves the
    // outcome as it is.
    if (Error err = mutation::Block(lease_.get(), result.recovery_id, Error::New(result.reason))) {
      result.reason += "\n" + i18n::SaidCause(err);
    }
  }
  return result;
}

rejectTransactionOps Service::transactionOps(const fileutil::Root& root, const std::string& current,
                                             const rejectIntent& intent) {
  // Shared by two closures that outlive this function: write stores the final bytes and observe
  // hands them back.
  auto written = std::make_shared<std::string>();
  rejectTransactionOps ops;
  ops.persist = [this](const rejectIntent& in) -> Error {
    Result<bool> durable = intents_->Persist(in);
    if (!durable) return durable.error();
    // Persist can return without an error and still report that the intent is not durable. That
    // counts as a failure, because the file must not change before the intent would survive a
    // crash.
    if (!*durable) return i18n::SayError(i18n::text::kRejectIntentNotDurable);
    return {};
  };
  ops.reauthorize = [](std::string_view path) -> Error {
    if (!fileutil::IsLocal(path)) return i18n::SayError(i18n::text::kRejectPathNotConfined);
    return {};
  };
  ops.write = [&root, &current, &intent, written, this](std::string_view bytes) -> Error {
    if (hooks_.before_write) hooks_.before_write();
    fileutil::ReauthorizedWriteResult w = fileutil::AtomicWriteFileRootStrictReauthorizedObserved(
        &root, intent.path, std::optional<std::string>(current), bytes);
    // Only an uncommitted write keeps its cause: a committed one must never be taken
    // for the stale path that leaves the file untouched.
    if (w.err && w.committed) return i18n::SayError(i18n::text::kRejectWriteCommittedFmt, w.err);
    if (w.err) return i18n::SayError(i18n::text::kRejectWriteUncommittedFmt, false, w.err);
    // No error and no commit is a failure as well, so that observe cannot hand back bytes that
    // were not written.
    if (!w.committed) return i18n::SayError(i18n::text::kRejectWriteDidNotCommit);
    *written = std::move(w.final_bytes);
    return {};
  };
  // Returns what the write reported as final and does not read the file again. Run before a
  // successful write, it gives an empty string.
  ops.observe = [written]() -> Result<std::string> { return *written; };
  ops.record = [this, &intent](const checkpoint::EditReceipt& edit) -> Error {
    checkpoint::WriteReceipt receipt = writeReceiptForReject(intent.turn, intent.result, edit);
    // The time is that of the recording, not of the moment the intent was built.
    receipt.recorded_at = clock_->Now();
    Result<bool> durable = receipts_->RecordUserAuthorizedReceipt(receipt);
    if (!durable) return durable.error();
    if (!*durable) return i18n::SayError(i18n::text::kRejectReceiptNotDurable);
    return {};
  };
  ops.clear = [this](std::string_view id) -> Error {
    Result<bool> cleared = intents_->Clear(id);
    if (!cleared) return cleared.error();
    if (!*cleared) return i18n::SayError(i18n::text::kRejectIntentClearNotDurable);
    return {};
  };
  return ops;
}

}  // namespace kestrune::provenance
