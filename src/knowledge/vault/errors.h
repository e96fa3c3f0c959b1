// The vault's own error values beside the seven shared ones of knowledge/protected.h.
// Each is its own identity: callers compare with Error::Is, never with the text.
#pragma once

#include "base/error.h"
#include "knowledge/protected.h"

namespace kestrune::knowledge::vault {

inline const Error kErrProtectedMasterKeyUnavailable =
    Error::New("protected vault master key is unavailable");
inline const Error kErrProtectedVaultCorrupt =
    Error::New("protected vault is corrupt or cannot be decrypted");
// Joined with kErrProtectedSaveFailed when a state write committed and a later step
// failed: the change is stored, its final check is missing.
inline const Error kErrProtectedCommitUnverified =
    Error::New("protected vault change committed but final verification was incomplete");
// A vault that existed (its key was kept, or its index is there) whose state file is
// gone or cannot be read: the open writes nothing, so nothing is lost over it, until
// the person restores from an archive or starts a new vault knowingly. An unreadable
// file's error also carries kErrProtectedVaultCorrupt.
inline const Error kErrProtectedVaultStateLost =
    Error::New("protected vault's state file is missing or cannot be read");
inline const Error kErrProtectedAuditIncomplete =
    Error::New("protected audit history is incomplete because older events were compacted");

// The secret index's.
inline const Error kErrProtectedIndexUnavailable = Error::New("protected index is unavailable");
inline const Error kErrProtectedIndexCorrupt =
    Error::New("protected index is corrupt or cannot be decrypted");
inline const Error kErrProtectedIndexMismatch =
    Error::New("protected index does not match current protected settings");
// The sealed archives' and exports'.
inline const Error kErrProtectedArchiveInvalid = Error::New("protected knowledge archive is invalid");
// Beside kErrProtectedArchiveInvalid when the archive is well formed but does not open
// under the passphrase given (or its sealed bytes were changed since).
inline const Error kErrProtectedArchivePassphrase =
    Error::New("protected knowledge archive does not open with this passphrase");
inline const Error kErrProtectedArchiveConflict =
    Error::New("protected knowledge archive conflicts with local items");
inline const Error kErrProtectedExportReceiptInvalid =
    Error::New("protected knowledge export receipt is invalid");

// The committed-but-unverified outcome.
inline Error protectedCommittedUnverified() {
  return Join({kErrProtectedSaveFailed, kErrProtectedCommitUnverified});
}

}  // namespace kestrune::knowledge::vault
