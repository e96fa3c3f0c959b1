/*
 * Moves a vault state to its next policy epoch and settles the outcome once the caller has written
 * it. The first function changes only the state in memory, the second touches the disk, and the
 * caller's state write must come between the two.
 */
#include "knowledge/vault/protected_epoch.h"

#include "fileutil/root_strict.h"
#include "knowledge/vault/errors.h"

namespace kestrune::knowledge::vault {

Error advanceProtectedEpochLocked(protectedVaultState& state) {
  const ProtectedSettings current = state.settings ? *state.settings : newDefaultProtectedSettings();
  ProtectedSettings next = TRY(disabledProtectedSettings(current));
  // An emptied list is stored as null, telling it apart from a list never used.
  next.grants.reset();
  const auto epoch = static_cast<int64_t>(next.epoch);
  // TRY above has already returned on failure, so the state is untouched until the new settings
  // exist.
  state.settings = std::move(next);
  if (state.items) {
    for (auto& [id, record] : *state.items) record.item.policy.epoch = epoch;
  }
  return {};
}

Error finishProtectedEpochAdvanceLocked(const ProtectedVault& vault, const protectedWriteResult& written) {
  if (!written.committed) return written.err;
  const fileutil::Root* root = vault.rootHandleLocked();
  // Without a root handle the removal counts as failed, so even a committed write then returns an
  // error.
  Error removal = root != nullptr ? fileutil::RemoveFileRootStrict(root, kProtectedIndexName).err
                                  : kErrProtectedVaultUnavailable;
  if (!written.err && !removal) return {};
  return Join({written.err, removal, kErrProtectedCommitUnverified});
}

}  // namespace kestrune::knowledge::vault
