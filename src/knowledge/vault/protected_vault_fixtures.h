// Helpers of the open vault's tests: keys, the desktop's access contexts, and the
// state file read or planted directly beside the vault object.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fileutil/test_util.h"
#include "knowledge/vault/protected_json.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault::testing {

inline std::string VaultKey(char fill = 'k') {
  return std::string(32, fill);
}

inline ProtectedAccessContext AuditAccess() {
  return *NewHostVerifiedProtectedAccessContext(false, "audit_review");
}

inline std::string StatePath(const std::string& dir) {
  return dir + "/vault.json";
}

// The state in dir's "vault.json", opened under key.
inline protectedVaultState ReadVaultState(const std::string& dir, const std::string& key = VaultKey()) {
  auto state = openProtectedVaultState(fileutil::testing::ReadFileOrDie(StatePath(dir)), key,
                                       kProtectedVaultLimits, nullptr);
  EXPECT_TRUE(state.has_value()) << "the state file does not open";
  return state ? std::move(*state) : protectedVaultState{};
}

// Seals state under key into dir's "vault.json" (0600), dir made when missing.
inline void PlantVaultState(const std::string& dir, const protectedVaultState& state,
                            const std::string& key = VaultKey()) {
  (void)ensurePrivateProtectedVaultDir(dir);
  auto sealed = sealProtectedVaultState(state, key, kProtectedVaultLimits, nullptr);
  ASSERT_TRUE(sealed.has_value());
  fileutil::testing::WriteFileOrDie(StatePath(dir), *sealed, 0600);
}

}  // namespace kestrune::knowledge::vault::testing
