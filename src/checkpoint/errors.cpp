/*
 * Builds the checkpoint store's testable errors and reads an outcome back out of them. A truncate
 * outcome travels as a detail on the error, so wrapping the error on its way up does not lose it.
 */
#include "checkpoint/errors.h"

#include "checkpoint/plans.h"

namespace kestrune::checkpoint {

Error NewTruncateError(std::string_view authority, Error cause) {
  // Copied out before cause is moved into the list below; a moved-from cause could not supply it.
  std::string text = cause ? cause.Text() : "checkpoint truncate failed";
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::WithDetail(std::move(text), TruncateError{std::string(authority)}, std::move(causes));
}

TruncateAuthority TruncateAuthorityOf(const Error& err) {
  if (!err) return std::string(kTruncateCommitted);
  if (const auto* detail = err.As<TruncateError>()) {
    // A detail holding any other word falls through to "unchanged", so callers see just the three
    // known words.
    if (detail->authority == kTruncateCommitted || detail->authority == kTruncateIndeterminate) {
      return detail->authority;
    }
  }
  return std::string(kTruncateUnchanged);
}

Error recoveryBlockedError(const Error& cause) {
  return SaidRefusal(kErrRecoveryBlocked, i18n::text::kErrCheckpointRecoveryBlockedFmt, cause);
}

const i18n::Text* ConflictEntry(std::string_view conflict) {
  if (conflict == kConflictCreated) return &i18n::text::kRestoreConflictCreated;
  if (conflict == kConflictModified) return &i18n::text::kRestoreConflictModified;
  if (conflict == kConflictDeleted) return &i18n::text::kRestoreConflictDeleted;
  if (conflict == kConflictUnknownPostState) return &i18n::text::kRestoreConflictUnknownPostState;
  return nullptr;
}

}  // namespace kestrune::checkpoint
