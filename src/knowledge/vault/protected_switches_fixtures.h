// The fixture of the settings, grant, tool-handle and index tests: a vault directory
// whose state a test plants with the items it needs (at the settings' epoch), opened
// on a fake clock with a state write that can be made to fail before its rename, and
// the access contexts the desktop and a model ask with.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/protected_testing.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault::testing {

// "protected-" and n as 32 hex digits: ids that sort as n does.
inline std::string ItemID(unsigned n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "protected-%032x", n);
  return buf;
}

inline protectedVaultRecord SwitchRecord(const std::string& id, std::string category, std::string project,
                                         std::string secret, std::string local_mode = "user_first",
                                         std::string model_send = "ask_every_time", int64_t epoch = 1) {
  protectedVaultRecord r;
  r.item.id = id;
  r.item.category = std::move(category);
  r.item.service = "svc";
  r.item.project_id = std::move(project);
  r.item.policy = {.local_mode = std::move(local_mode), .model_send = std::move(model_send), .epoch = epoch};
  r.item.created_at = Time::Date(2025, 12, 1, 0, 0, 0, 0);
  r.item.updated_at = r.item.created_at;
  r.secret = {.item_id = id, .secret = std::move(secret)};
  return r;
}

inline ProtectedIndexScope AllItemsScope() {
  ProtectedIndexScope s;
  s.all_items = true;
  return s;
}
inline ProtectedIndexConfiguration IndexConfig(std::string mode,
                                               ProtectedIndexScope scope = AllItemsScope()) {
  ProtectedIndexConfiguration c;
  c.enabled = true;
  c.mode = std::move(mode);
  c.scope = std::move(scope);
  return c;
}

// A stored grant for project "p", provider "acme", model "m", purpose "send".
inline ProtectedScopedGrant StoredGrant(std::string id, std::string item_id, std::string category,
                                        uint64_t epoch, Time expires, int64_t max_bytes = 4096) {
  ProtectedScopedGrant g;
  g.id = std::move(id);
  g.item_id = std::move(item_id);
  g.category = std::move(category);
  g.project_id = "p";
  g.provider = "acme";
  g.model = "m";
  g.purpose = "send";
  g.max_bytes = max_bytes;
  g.expires_at = expires;
  g.epoch = epoch;
  return g;
}

inline ProtectedAccessContext DeskAccess(std::string_view purpose, bool authenticated = true) {
  return *NewHostVerifiedProtectedAccessContext(authenticated, purpose);
}

inline ProtectedAccessContext ModelAccess() {
  return knowledge::testing::ChangedAccess(DeskAccess("model_use", false),
                                           [](ProtectedAccessContextFields& f) {
                                             f.actor = "model";
                                             f.authoritative_current_user = false;
                                           });
}

class ProtectedSwitchesTest : public ::testing::Test {
 protected:
  ProtectedSwitchesTest() : dir_(tmp_.Join("protected-v1")), clock_(Time::Date(2026, 1, 1, 0, 0, 0, 0)) {}

  // A state at epoch 1 with these records (their epochs set to it).
  void Plant(std::vector<protectedVaultRecord> records, uint64_t epoch = 1) {
    protectedVaultState state = newProtectedVaultState();
    state.settings->epoch = epoch;
    for (protectedVaultRecord& r : records) {
      r.item.policy.epoch = static_cast<int64_t>(epoch);
      (*state.items)[r.item.id] = std::move(r);
    }
    PlantVaultState(dir_, state);
  }
  void PlantState(const protectedVaultState& state) { PlantVaultState(dir_, state); }

  ProtectedVault& Open() {
    ProtectedVaultOptions options;
    options.clock = &clock_;
    options.index_byte_clear_observer = observer_;
    options.write_hooks.observer = [this] {
      if (hook_) hook_();
    };
    options.write_hooks.verify_final = [this](fileutil::File&) -> Error {
      return fail_final_check_.load() ? Error::New("final check refused by the test") : Error{};
    };
    fileutil::detail::RootStrictAtomicOps ops;
    ops.rename = [this](const fileutil::File& parent, const std::string& from,
                        const std::string& to) -> Error {
      if (fail_state_rename_.load()) return Error::New("rename refused by the test");
      return fileutil::detail::defaultRootStrictAtomicOps().rename(parent, from, to);
    };
    options.file_ops = ops;
    StaticMasterKeyProvider key(VaultKey());
    auto opened = openProtectedVaultObserved(dir_, &key, std::move(options));
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    vault_ = std::move(*opened);
    return *vault_;
  }

  protectedVaultState State() { return ReadVaultState(dir_); }
  std::string StateBytes() { return fileutil::testing::ReadFileOrDie(StatePath(dir_)); }
  std::string IndexPath() const { return dir_ + "/" + std::string(kProtectedIndexName); }
  std::vector<ProtectedAccessEvent> Events() {
    protectedVaultState s = State();
    return s.access_events ? *s.access_events : std::vector<ProtectedAccessEvent>{};
  }

  fileutil::testing::TempDir tmp_;
  const std::string dir_;
  FakeClock clock_;
  ByteClearObserver observer_;
  std::function<void()> hook_;                  // inside every compare-and-replace write
  std::atomic<bool> fail_state_rename_{false};  // the state write stops before its rename
  std::atomic<bool> fail_final_check_{false};   // a compare-and-replace write fails after its rename
  std::unique_ptr<ProtectedVault> vault_;
};

}  // namespace kestrune::knowledge::vault::testing
