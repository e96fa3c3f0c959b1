#include "provenance/reject_transaction.h"

#include "fileutil/pinned.h"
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

RejectResult needsRecovery(const rejectIntent& intent, std::string_view label, std::string_view why) {
  return ended(resultFor(intent), kRejectRecoveryRequired, std::string(label) + ": " + std::string(why),
               intent.id);
}

// The path went stale before the file was replaced: the intent is dropped, and only
// a failure to drop it needs recovery.
RejectResult endStale(const rejectTransactionOps& ops, const rejectIntent& intent, std::string_view label,
                      const Error& stale) {
  if (Error err = ops.clear(intent.id)) {
    return needsRecovery(intent, "clear stale intent", stale.Text() + "\n" + err.Text());
  }
  return ended(resultFor(intent), kRejectStale, std::string(label) + ": " + stale.Text());
}

// A failure of a step that may have touched the file; the stale-path error means it did not.
RejectResult afterTouch(const rejectTransactionOps& ops, const rejectIntent& intent, std::string_view label,
                        const Error& err) {
  if (err.Is(fileutil::kErrStaleRootAuthority)) return endStale(ops, intent, label, err);
  return needsRecovery(intent, label, err.Text());
}

}  // namespace

RejectResult executeRejectTransaction(const rejectTransactionOps& ops, const rejectIntent& intent) {
  if (!ops.persist || !ops.reauthorize || !ops.write || !ops.observe || !ops.record || !ops.clear) {
    return ended({}, kRejectIncomplete, "selective reject transaction operations are incomplete");
  }
  if (Error err = ops.persist(intent)) {
    return ended(resultFor(intent), kRejectIncomplete, "persist intent: " + err.Text());
  }
  if (Error err = ops.reauthorize(intent.path)) return afterTouch(ops, intent, "reauthorize root", err);
  if (Error err = ops.write(intent.result_bytes)) return afterTouch(ops, intent, "write result", err);
  Result<std::string> observed = ops.observe();
  if (!observed) return needsRecovery(intent, "observe result", observed.error().Text());
  if (*observed != intent.result_bytes || checkpoint::fingerprintBytes(*observed) != intent.result) {
    return needsRecovery(intent, "observe result", "exact result fingerprint mismatch");
  }
  if (Error err = ops.record(intent.receipt)) return needsRecovery(intent, "record receipt", err.Text());
  if (Error err = ops.clear(intent.id)) return needsRecovery(intent, "clear intent", err.Text());
  return ended(resultFor(intent), kRejectApplied, "");
}

}  // namespace kestrune::provenance
