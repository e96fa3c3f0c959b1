// Recovery of a reject that a crash interrupted: when a service is built for a
// session, the intent left on disk is judged against the workspace file and the
// checkpoint journal, and is finished, forgotten, or turned into a block of the
// workspace-mutation lease. Recovery never writes the workspace file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "checkpoint/records.h"
#include "fileutil/root.h"
#include "provenance/reject_intent.h"

namespace kestrune::provenance {

inline constexpr std::string_view kRejectRecoveryRequired = "recovery-required";

// What recovery did with an intent.
inline constexpr std::string_view kRecoveryAbortClear = "abort-clear";
inline constexpr std::string_view kRecoveryConfirmClear = "confirm-clear";
inline constexpr std::string_view kRecoveryRecordConfirmClear = "record-confirm-clear";
inline constexpr std::string_view kRecoveryBlock = "block";

struct rejectRecoveryDecision {
  std::string outcome;  // "applied", "incomplete" or "recovery-required"
  std::string action;
  std::string reason;
  std::string intent_id;
};

// Judges an intent by the file's bytes now: never replaced, replaced (the receipt
// recorded unless found), or changed by someone else.
rejectRecoveryDecision recoverRejectIntent(std::string_view current, bool receipt_found,
                                           const std::function<Error()>& record,
                                           const std::function<Error()>& clear, const rejectIntent& intent);

// The workspace root the host vouches for, opened, when it is the intent's own.
Result<fileutil::Root> validateRejectRecoveryAuthority(std::string_view root_path,
                                                       std::string_view root_token,
                                                       std::string_view root_identity,
                                                       std::string_view session_id,
                                                       const rejectIntent& intent);

// The user-authorised receipt of a reject's edit, without a recording time.
checkpoint::WriteReceipt writeReceiptForReject(int64_t turn, const checkpoint::Fingerprint& result,
                                               const checkpoint::EditReceipt& edit);
// The receipt the reject records, built from the intent alone.
checkpoint::WriteReceipt writeReceiptForRejectIntent(const rejectIntent& intent);

}  // namespace kestrune::provenance
