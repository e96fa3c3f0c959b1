// Threads enabling, disabling and searching the secret index of one vault object, a
// second object enabling too, while another writer saves and deletes items under the
// directory lock as another process would (a delete with the index on ends the
// generation and removes the file). No search may answer from an index built for
// another generation: every answer holds only items that were in scope and current.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "fileutil/strict_write.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_switches_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::DeskAccess;
using testing::ItemID;
using testing::SwitchRecord;

ProtectedIndexConfiguration StressScope(const char* mode) {
  ProtectedIndexScope scope;
  scope.categories = {"api_key"};
  return testing::IndexConfig(mode, scope);
}

// Under the directory lock: adds item n (an api key) or deletes it, as the vault's own
// save and delete do, a delete with the index on advancing the epoch.
Error SaveOrDeleteBehind(const std::string& dir, unsigned n, bool save) {
  return WithProtectedVaultRootLock(dir, [&]() -> Error {
    protectedVaultState state = testing::ReadVaultState(dir);
    if (!state.settings) return Error::New("unreadable state");
    if (save) {
      protectedVaultRecord r = SwitchRecord(ItemID(n), "api_key", "p", "shared churn " + std::to_string(n));
      r.item.policy.epoch = static_cast<int64_t>(state.settings->epoch);
      (*state.items)[r.item.id] = std::move(r);
    } else {
      state.items->erase(ItemID(n));
      if (state.settings->index.enabled) TRY(advanceProtectedEpochLocked(state));
    }
    auto sealed = sealProtectedVaultState(state, testing::VaultKey(), kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(state, nullptr);
    if (!sealed) return sealed.error();
    TRY(fileutil::AtomicWriteFileStrict(testing::StatePath(dir), *sealed, 0600));
    if (!save) (void)fileutil::RemoveFileStrict(dir + "/" + std::string(kProtectedIndexName));
    return {};
  });
}

TEST(ProtectedIndexStress, SearchesNeverAnswerFromAnotherGeneration) {
  fileutil::testing::TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  {
    protectedVaultState state = newProtectedVaultState();
    for (unsigned i = 1; i <= 4; ++i) {
      protectedVaultRecord r = SwitchRecord(ItemID(i), i == 4 ? "password" : "api_key", "p", "shared fixed");
      (*state.items)[r.item.id] = std::move(r);
    }
    testing::PlantVaultState(dir, state);
  }
  auto a = OpenProtectedVault(dir, testing::VaultKey());
  auto b = OpenProtectedVault(dir, testing::VaultKey());
  ASSERT_TRUE(a.has_value() && b.has_value());

  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    ProtectedVault* vault = (t == 0 ? *a : *b).get();
    threads.emplace_back([&, vault, t] {
      for (int n = 0; n < 16; ++n) {
        ProtectedSettingsMutationResult result;
        const auto access = DeskAccess("settings_change");
        Error err = n % 7 == 6 ? vault->DisableProtectedIndex(Context::Background(), access, &result)
                               : vault->EnableProtectedIndex(
                                     Context::Background(), access,
                                     StressScope((n + t) % 2 ? "exact" : "local_semantic"), &result);
        if (err) ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    for (unsigned n = 0; n < 20; ++n) {
      if (SaveOrDeleteBehind(dir, 100 + n % 5, n % 2 == 0)) ++wrong;
    }
  });
  std::vector<std::thread> searchers;
  for (int t = 0; t < 2; ++t) {
    searchers.emplace_back([&] {
      while (!stop) {
        auto found = (*a)->SearchProtectedIndex(Context::Background(), "shared", DeskAccess("index_search"));
        if (!found) {
          if (!found.error().Is(kErrProtectedIndexUnavailable) &&
              !found.error().Is(kErrProtectedIndexMismatch)) {
            ++wrong;
          }
          continue;
        }
        // Password items are never in scope; the fixed keys are always there.
        std::set<std::string> ids;
        for (const ProtectedItem& item : *found) {
          ids.insert(item.id);
          if (item.category != "api_key") ++wrong;
        }
        for (unsigned i = 1; i <= 3; ++i) {
          if (!ids.contains(ItemID(i))) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  for (std::thread& t : searchers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The last change may have been a disable; one more enabling makes it answer.
  ProtectedSettingsMutationResult result;
  ASSERT_FALSE((*a)->EnableProtectedIndex(Context::Background(), DeskAccess("settings_change"),
                                          StressScope("exact"), &result));
  EXPECT_TRUE(
      (*a)->SearchProtectedIndex(Context::Background(), "shared", DeskAccess("index_search")).has_value());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
