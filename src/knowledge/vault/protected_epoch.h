// The advance of the policy epoch, the one step shared by every change that ends a
// generation of the vault's access policy: a settings update, revoking all grants,
// enabling or disabling the secret index, and deleting an item while the index is
// on. The new settings carry the epoch one higher, no grants and the index off;
// every item takes the new epoch, so grants and tool handles of the old generation
// match nothing. Once the state write has committed, the index file goes, since it
// was built for the old generation.
//
//   TRY(advanceProtectedEpochLocked(read.state));           // nothing changed on error
//   protectedWriteResult written = vault.writeStateLocked(read.state, read.bytes);
//   return finishProtectedEpochAdvanceLocked(vault, written);
#pragma once

#include <string_view>

#include "base/error.h"
#include "knowledge/vault/protected_types.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {

inline constexpr std::string_view kProtectedIndexName = "protected-index.kestrune";

// Gives the state the disabled settings of the next epoch and sets every item's
// policy epoch to it (UpdatedAt stays). At the largest epoch it fails with
// kErrProtectedCapacity and leaves the state as it was.
Error advanceProtectedEpochLocked(protectedVaultState& state);

// What an operation that advanced the epoch reports after its write. Not committed:
// the write's error. Committed: the index file is removed (a missing one counts as
// removed), and a failed final check of the write or a failed removal comes back
// joined with kErrProtectedCommitUnverified, so the caller can tell that the advance
// is stored.
Error finishProtectedEpochAdvanceLocked(const ProtectedVault& vault, const protectedWriteResult& written);

}  // namespace kestrune::knowledge::vault
