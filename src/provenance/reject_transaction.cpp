/*
 * Runs a reject as six caller-supplied steps in a fixed order and turns the first failure into a
 * RejectResult. No state is kept here: everything comes from the intent and the callbacks. Once
 * persist has succeeded, a failing step leaves the intent in place and returns its id for
 * recovery, except that a stale path at reauthorize or write clears the intent and ends as stale.
 */
#include "provenance/reject_transaction.h"

#include "fileutil/pinned.h"
#include "i18n/shown.h"
#include "provenance/reject_recovery.h"

namespace kestrune::provenance {
namespace {

RejectResult resultFor(const rejectIntent& intent) {
  RejectResult r;
  r.receipt_id = intent.receipt_id;
  r.path = intent.path;
  r.before = intent.before;
  r.result = intent.result;
  return r;
}

RejectResult ended(RejectResult r, std::string_view outcome, std::string reason,
                   std::string recovery_id = {}) {
  r.outcome = outcome;
  r.reason = std::move(reason);
  r.recovery_id = std::move(recovery_id);
  return r;
}

// A step's failure as the person reads it: the step's entry with its cause.
RejectResult needsRecovery(const rejectIntent& intent, const i18n::Text& step, const std::string& why) {
  return ended(resultFor(intent), kRejectRecoveryRequired, i18n::SayF(step, why), intent.id);
}

// The path went stale before the file was replaced: the intent is dropped, and only
// a failure to drop it needs recovery.
RejectResult endStale(const rejectTransactionOps& ops, const rejectIntent& intent, const i18n::Text& step,
                      const Error& stale) {
  // Dropped before "stale" is reported, because that result carries no recovery id to find a
  // leftover intent by. If dropping fails, the reason holds both causes, the stale one first, on
  // separate lines.
  if (Error err = ops.clear(intent.id)) {
    return needsRecovery(intent, i18n::text::kRejectClearStaleIntentFmt,
                         i18n::SaidCause(stale) + "\n" + i18n::SaidCause(err));
  }
  return ended(resultFor(intent), kRejectStale, i18n::SayF(step, stale));
}

// A failure of a step that may have touched the file; the stale-path error means it did not.
RejectResult afterTouch(const rejectTransactionOps& ops, const rejectIntent& intent, const i18n::Text& step,
                        const Error& err) {
  // Used for reauthorize and write only. After a successful write the file has been replaced, so
  // later steps go straight to needsRecovery.
  if (err.Is(fileutil::kErrStaleRootAuthority)) return endStale(ops, intent, step, err);
  return needsRecovery(intent, step, i18n::SaidCause(err));
}

}  // namespace

RejectResult executeRejectTransaction(const rejectTransactionOps& ops, const rejectIntent& intent) {
  // Calling an empty std::function throws. Checking all six first keeps a missing later step from
  // surfacing after the intent is durable or the file replaced.
  if (!ops.persist || !ops.reauthorize || !ops.write || !ops.observe || !ops.record || !ops.clear) {
    return ended({}, kRejectIncomplete, std::string(i18n::Say(i18n::text::kRejectOperationsIncomplete)));
  }
  if (Error err = ops.persist(intent)) {
    return ended(resultFor(intent), kRejectIncomplete, i18n::SayF(i18n::text::kRejectPersistIntentFmt, err));
  }
  if (Error err = ops.reauthorize(intent.path)) {
    return afterTouch(ops, intent, i18n::text::kRejectReauthorizeRootFmt, err);
  }
  if (Error err = ops.write(intent.result_bytes)) {
    return afterTouch(ops, intent, i18n::text::kRejectWriteResultFmt, err);
  }
  Result<std::string> observed = ops.observe();
  if (!observed) {
    return needsRecovery(intent, i18n::text::kRejectObserveResultFmt, i18n::SaidCause(observed.error()));
  }
  // The first comparison catches a file that holds other bytes than those written, such as "after"
  // for "after\n"; the second catches an intent whose own bytes and fingerprint disagree.
  if (*observed != intent.result_bytes || checkpoint::fingerprintBytes(*observed) != intent.result) {
    return needsRecovery(intent, i18n::text::kRejectObserveResultFmt,
                         std::string(i18n::Say(i18n::text::kRejectResultMismatch)));
  }
  if (Error err = ops.record(intent.receipt)) {
    return needsRecovery(intent, i18n::text::kRejectRecordReceiptFmt, i18n::SaidCause(err));
  }
  // Clearing comes last, so a failure to record still leaves the intent to recover from. A failure
  // here needs recovery as well, though the file and receipt are done.
  if (Error err = ops.clear(intent.id)) {
    return needsRecovery(intent, i18n::text::kRejectClearIntentFmt, i18n::SaidCause(err));
  }
  return ended(resultFor(intent), kRejectApplied, "");
}

}  // namespace kestrune::provenance
