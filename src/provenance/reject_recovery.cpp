/*
 * Settles a reject that was cut short by comparing the file's present bytes with the two sides
 * kept in the intent. recoverOnRestart loads the intent, judgeIntent checks the host's authority,
 * reads the file and looks up the receipt, and recoverRejectIntent chooses the outcome. Bytes of
 * the before side drop the intent; bytes of the result side first make sure of a receipt. Once an
 * intent is loaded, any other finding or error blocks the lease under the intent's id, which
 * ResolveRejectRecovery later takes to lift the block. The file is only read here, never written.
 */
#include "provenance/reject_recovery.h"

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/root_strict.h"
#include "i18n/shown.h"
#include "provenance/reject_ids.h"
#include "provenance/reject_records.h"
#include "provenance/reject_service.h"

namespace kestrune::provenance {
namespace {

// An intent whose stored bytes and fingerprint disagree matches on neither side, so it ends in a
// block and not in a guess.
bool sameSide(std::string_view bytes, const std::string& side, const checkpoint::Fingerprint& fingerprint) {
  return bytes == side && checkpoint::fingerprintBytes(bytes) == fingerprint;
}

rejectRecoveryDecision blocked(const rejectIntent& intent, std::string reason) {
  return {std::string(kRejectRecoveryRequired), std::string(kRecoveryBlock), std::move(reason), intent.id};
}

// The root identity of an open root, through a borrowed view of its descriptor.
Result<RejectRoot> rootIdentityOf(const fileutil::Root& root) {
  // view shares root's descriptor without owning it. Without the Release below, its destructor
  // would close a descriptor that root still uses.
  fileutil::File view(root.fd(), root.Name());
  Result<RejectRoot> out = RejectRootIdentity(view);
  view.Release();
  return out;
}

}  // namespace

rejectRecoveryDecision recoverRejectIntent(std::string_view current, bool receipt_found,
                                           const std::function<Error()>& record,
                                           const std::function<Error()>& clear, const rejectIntent& intent) {
  // The file still holds the before side, so the reject did not take effect: the intent is dropped
  // and no receipt is recorded.
  if (sameSide(current, intent.before_bytes, intent.before)) {
    if (Error err = clear()) return blocked(intent, err.Text());
    return {std::string(kRejectIncomplete), std::string(kRecoveryAbortClear), "", intent.id};
  }
  // With a before side of B and a result side of b, a file now holding C lands here. Neither
  // dropping the intent nor recording a receipt would be true to it.
  if (!sameSide(current, intent.result_bytes, intent.result)) {
    return blocked(intent, std::string(i18n::Say(i18n::text::kRejectBytesMatchNeitherSide)));
  }
  std::string action(kRecoveryConfirmClear);
  // The receipt goes in before the intent is cleared. A crash between the two leaves both, and the
  // next start finds the receipt and only has to clear; the other order could lose the receipt for
  // good.
  if (!receipt_found) {
    if (Error err = record()) return blocked(intent, err.Text());
    action = kRecoveryRecordConfirmClear;
  }
  if (Error err = clear()) return blocked(intent, err.Text());
  return {std::string(kRejectApplied), std::move(action), "", intent.id};
}

// The names cross over between caller and intent: root_token is checked against
// intent.root_identity, and root_identity against intent.root_handle_identity. On success the
// caller gets the opened root itself and reads through it, so the path is not resolved a second
// time after the check.
Result<fileutil::Root> validateRejectRecoveryAuthority(std::string_view root_path,
                                                       std::string_view root_token,
                                                       std::string_view root_identity,
                                                       std::string_view session_id,
                                                       const rejectIntent& intent) {
  auto blank = [](std::string_view s) { return strings::TrimSpace(s).empty(); };
  if (blank(root_path) || !filepath::IsAbs(strings::TrimSpace(root_path)) || blank(root_token) ||
      blank(root_identity) || blank(session_id)) {
    return std::unexpected(Error::New("selective reject recovery authority is incomplete"));
  }
  if (session_id != intent.session_id || root_token != intent.root_identity ||
      root_identity != intent.root_handle_identity) {
    return std::unexpected(Error::New("selective reject recovery authority does not match durable intent"));
  }
  // A path that climbs out of the root, such as ../x, is refused before anything is opened.
  if (!fileutil::IsLocal(intent.path)) {
    return std::unexpected(Error::New("selective reject recovery path is not confined"));
  }
  Result<fileutil::Root> root = fileutil::Root::Open(filepath::Clean(root_path));
  if (!root) return std::unexpected(Errorf("open selective reject recovery root: %w", root.error()));
  RejectRoot opened = TRY(rootIdentityOf(*root));
  // The identities are taken again from the directory just opened, so another directory now
  // standing at the same path is refused even though the strings above matched.
  if (opened.token != root_token || opened.file_identity != root_identity) {
    return std::unexpected(Error::New("selective reject recovery root identity changed"));
  }
  return root;
}

checkpoint::WriteReceipt writeReceiptForReject(int64_t turn, const checkpoint::Fingerprint& result,
                                               const checkpoint::EditReceipt& edit) {
  checkpoint::WriteReceipt r;
  r.receipt_id = edit.receipt_id;
  r.call_id = edit.call_id;
  r.tool = edit.tool;
  r.group_id = edit.group_id;
  r.path = edit.change.path;
  r.paths = edit.paths.empty() ? std::vector<std::string>{edit.change.path} : edit.paths;
  r.turn = turn;
  r.after = result;
  r.origin = checkpoint::kOriginUserAuthorized;
  r.outcome = checkpoint::kOutcomeSucceeded;
  r.operation = checkpoint::kOperationUpdate;
  r.complete = r.succeeded = r.changed = true;
  return r;
}

// Built from the intent alone, so each start rebuilds the same receipt and can compare it with a
// recorded one. The intent's own id and path take precedence over those in its edit receipt.
checkpoint::WriteReceipt writeReceiptForRejectIntent(const rejectIntent& intent) {
  checkpoint::WriteReceipt r = writeReceiptForReject(intent.turn, intent.result, intent.receipt);
  r.receipt_id = intent.receipt_id;
  r.path = intent.path;
  // The call above filled an empty list with the edit's path, so it is replaced here to agree with
  // r.path.
  if (intent.receipt.paths.empty()) r.paths = {intent.path};
  return r;
}

Result<std::optional<rejectIntent>> Service::LoadRejectIntentForRecovery() {
  return intents_->Load();
}

// The intent is cleared before the block is lifted. If the clear fails, the lease stays blocked
// under the same id and the call can be made again.
Error Service::ResolveRejectRecovery(std::string_view recovery_id) {
  if (mutation::BlockedRecoveryID(lease_.get()) != recovery_id) {
    return Errorf("%w: recovery %q", mutation::kErrRecoveryMismatch, recovery_id);
  }
  Result<bool> cleared = intents_->Clear(recovery_id);
  if (!cleared) return cleared.error();
  if (!*cleared) return Error::New("selective reject recovery clear was not durable");
  return mutation::Resolve(lease_.get(), recovery_id);
}

// Records the rebuilt receipt and proves the journal now holds it.
Error Service::recordRecoveredReceipt(const checkpoint::WriteReceipt& built) {
  Result<bool> durable = receipts_->RecordUserAuthorizedReceipt(built);
  if (!durable) return durable.error();
  if (!*durable) return Error::New("recovery receipt did not reach durable storage");
  // A successful write is not taken as proof: the receipt is read back and must equal the one
  // built.
  auto found = receipts_->LookupReceipt(built.receipt_id);
  if (!found || !*found || !checkpoint::StableReceiptEqual(**found, built)) {
    return Errorf("recovery receipt %q was not durably confirmed", built.receipt_id);
  }
  return {};
}

// The decision for an intent the host still vouches for, or the error to block on.
Result<rejectRecoveryDecision> Service::judgeIntent(const rejectIntent& intent) {
  // Each TRY hands its error to recoverOnRestart, which turns it into a block.
  RejectRecoveryAuthority authority = TRY(recovery_authority_());
  fileutil::Root root =
      TRY(validateRejectRecoveryAuthority(authority.root_path, authority.root_identity,
                                          authority.root_handle_identity, authority.session_id, intent));
  std::string current = TRY(fileutil::ReadFileRootStrictReauthorized(&root, intent.path));
  checkpoint::WriteReceipt built = writeReceiptForRejectIntent(intent);
  std::optional<checkpoint::WriteReceipt> found = TRY(receipts_->LookupReceipt(intent.receipt_id));
  // A receipt already recorded under this id with other contents is neither overwritten nor
  // accepted as confirmation.
  if (found && !checkpoint::StableReceiptEqual(*found, built)) {
    return std::unexpected(
        Errorf("selective reject recovery receipt %q conflicts with durable intent", intent.receipt_id));
  }
  auto record = [&] { return recordRecoveredReceipt(built); };
  auto clear = [&]() -> Error {
    Result<bool> cleared = intents_->Clear(intent.id);
    if (!cleared) return cleared.error();
    if (!*cleared) return Error::New("recovery intent clear did not reach durable storage");
    return {};
  };
  return recoverRejectIntent(current, found.has_value(), record, clear, intent);
}

Error Service::recoverOnRestart() {
  Result<std::optional<rejectIntent>> loaded = intents_->Load();
  // Without a loaded intent there is no id to block under, so this failure goes back to the
  // caller.
  if (!loaded) return i18n::SayKeptError(i18n::text::kRejectLoadRecoveryIntentFmt, loaded.error());
  if (!*loaded) return {};
  const rejectIntent& intent = **loaded;
  Result<rejectRecoveryDecision> decision;
  // An exception becomes an ordinary error here, so that it too ends in a block and does not skip
  // it.
  try {
    decision = judgeIntent(intent);
  } catch (...) {
    decision = std::unexpected(ErrorFromCurrentException());
  }
  if (!decision) {
    mutation::Block(lease_.get(), intent.id, decision.error());  // an unrecorded block is as good as none
    return {};
  }
  if (decision->action != kRecoveryBlock) return {};
  const Error cause = Error::New(decision->reason);
  // If the block cannot be set either, the caller gets both errors: why recovery stopped and why
  // the lease was not blocked.
  if (Error err = mutation::Block(lease_.get(), intent.id, cause)) return Join({cause, err});
  return {};
}

}  // namespace kestrune::provenance
