// Helpers of the item operations' tests: a vault on a temporary directory with a
// clock that moves only when told, access contexts for each asker, save requests,
// and planted states of many items.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "fileutil/test_util.h"
#include "knowledge/protected_testing.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault::testing {

inline ProtectedAccessContext Access(std::string_view purpose, bool authenticated = false) {
  return *NewHostVerifiedProtectedAccessContext(authenticated, purpose);
}

// The access of another actor, host-verified, with the same purpose.
inline ProtectedAccessContext ActorAccess(std::string actor, std::string_view purpose) {
  return knowledge::testing::ChangedAccess(Access(purpose), [&](ProtectedAccessContextFields& f) {
    f.actor = actor;
    f.authoritative_current_user = false;
  });
}

inline ProtectedAccessContext Unauthoritative(std::string_view purpose) {
  return knowledge::testing::ChangedAccess(
      Access(purpose), [](ProtectedAccessContextFields& f) { f.authoritative_current_user = false; });
}

inline SaveProtectedRequest Request(std::string secret, std::string service = "GitHub") {
  SaveProtectedRequest r;
  r.category = "api_key";
  r.service = std::move(service);
  r.secret = std::move(secret);
  return r;
}

// A well-formed id made from n.
inline std::string NumberedID(unsigned n) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", n);
  return std::string("protected-") + hex;
}

inline protectedVaultRecord NumberedRecord(unsigned n, const Time& at) {
  protectedVaultRecord r;
  r.item.id = NumberedID(n);
  r.item.category = "password";
  r.item.service = "service " + std::to_string(n);
  r.item.policy = {.local_mode = "user_first", .model_send = "ask_every_time", .epoch = 1};
  r.item.created_at = at;
  r.item.updated_at = at;
  r.secret = {.item_id = r.item.id, .secret = "numbered-secret-" + std::to_string(n)};
  return r;
}

// A fresh state holding n numbered items.
inline protectedVaultState StateWithItems(unsigned n, const Time& at = Time::Unix(1767000000)) {
  protectedVaultState s = newProtectedVaultState();
  for (unsigned i = 0; i < n; ++i) (*s.items)[NumberedID(i)] = NumberedRecord(i, at);
  return s;
}

// One vault on a temporary directory, reopened at will.
class VaultDir {
 public:
  VaultDir() : dir_(tmp_.Join("protected-v1")) {}
  const std::string& dir() const { return dir_; }
  FakeClock& clock() { return clock_; }

  ProtectedVault& Open(ProtectedVaultOptions options = {}) {
    vault_.reset();
    options.clock = &clock_;
    StaticMasterKeyProvider key(VaultKey());
    auto vault = openProtectedVaultObserved(dir_, &key, std::move(options));
    EXPECT_TRUE(vault.has_value()) << vault.error().Text();
    if (vault) vault_ = std::move(*vault);
    return *vault_;
  }
  // Seals state as the vault's file, then opens it.
  ProtectedVault& OpenWith(const protectedVaultState& state, ProtectedVaultOptions options = {}) {
    vault_.reset();
    PlantVaultState(dir_, state);
    return Open(std::move(options));
  }
  ProtectedVault& vault() { return *vault_; }
  protectedVaultState State() const { return ReadVaultState(dir_); }
  std::vector<ProtectedAccessEvent> Events() const { return *State().access_events; }
  std::string FileBytes() const { return fileutil::testing::ReadFileOrDie(StatePath(dir_)); }

 private:
  fileutil::testing::TempDir tmp_;
  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<ProtectedVault> vault_;
};

}  // namespace kestrune::knowledge::vault::testing
