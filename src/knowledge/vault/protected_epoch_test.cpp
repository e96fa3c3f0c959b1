/*
 * Checks both halves of an epoch advance. The first two tests run the in-memory step on a full
 * fixture state, once from epoch 3 and once from the largest epoch, and compare its fields
 * afterwards. The last two open a vault in a temporary directory, hand the finishing step made-up
 * write results instead of doing a real write, and look at the index file or the returned error.
 */
#include "knowledge/vault/protected_epoch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "fileutil/test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_fixtures.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;
using testing::FullState;
using testing::kItemA;
using testing::kItemB;

TEST(ProtectedEpochAdvance, NextGenerationHasNoGrantsNoIndexAndEveryItemFollows) {
  protectedVaultState state = FullState();
  // Copied before the call, since the advance edits the items in place and the old time is
  // compared below.
  const Time updated = (*state.items)[kItemA].item.updated_at;
  ASSERT_FALSE(advanceProtectedEpochLocked(state));
  ASSERT_TRUE(state.settings.has_value());
  // The fixture starts at epoch 3, so 3 + 1 = 4 is expected here and in both items' policies.
  EXPECT_EQ(state.settings->epoch, 4u);
  EXPECT_FALSE(state.settings->index.enabled);
  // The fixture's mode is local_semantic, so this shows a reset and not a value carried over.
  EXPECT_EQ(state.settings->index.mode, "exact");
  EXPECT_TRUE(emptyProtectedIndexScope(state.settings->index.scope));
  EXPECT_FALSE(state.settings->grants.has_value()) << "an emptied grant list is stored as null";
  // The rest of the settings stay.
  EXPECT_TRUE(state.settings->require_authentication_copy);
  EXPECT_EQ(state.settings->clipboard_timeout_seconds, 90);
  EXPECT_EQ(state.settings->model_send, "scoped_grants");
  for (const auto& id : {kItemA, kItemB}) EXPECT_EQ((*state.items)[id].item.policy.epoch, 4) << id;
  EXPECT_EQ((*state.items)[kItemA].item.updated_at, updated);
  EXPECT_FALSE(validateProtectedVaultState(state, kProtectedVaultLimits));
}

TEST(ProtectedEpochAdvance, LargestEpochIsRefusedWithTheStateUnchanged) {
  protectedVaultState state = FullState();
  // Only the settings epoch is raised; the items stay at 3, which the last check relies on.
  state.settings->epoch = std::numeric_limits<uint64_t>::max();
  EXPECT_TRUE(advanceProtectedEpochLocked(state).Is(kErrProtectedCapacity));
  EXPECT_EQ(state.settings->epoch, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(state.settings->index.enabled);
  EXPECT_EQ(state.settings->Grants().size(), 1u);
  EXPECT_EQ((*state.items)[kItemA].item.policy.epoch, 3);
}

TEST(ProtectedEpochAdvance, FinishRemovesTheIndexOnlyOnceCommitted) {
  TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  auto vault = OpenProtectedVault(dir, testing::VaultKey());
  ASSERT_TRUE(vault.has_value()) << vault.error().Text();
  const std::string index = dir + "/" + std::string(kProtectedIndexName);
  const Error unverified = protectedCommittedUnverified();
  struct Case {
    const char* name;
    bool place_index;
    protectedWriteResult written;
    bool index_left;
    bool committed_unverified;
    bool save_failed;
  } cases[] = {
      {"not committed keeps the index", true, {false, kErrProtectedSaveFailed}, true, false, true},
      {"committed removes the index", true, {true, {}}, false, false, false},
      {"committed with no index file", false, {true, {}}, false, false, false},
      {"committed unverified removes it and says so", true, {true, unverified}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.place_index) WriteFileOrDie(index, "sealed index", 0600);
    // The finishing step runs with mu() held by its caller. The guard lives for one case, so the
    // next iteration can take the mutex again.
    std::lock_guard lock((*vault)->mu());
    Error err = finishProtectedEpochAdvanceLocked(**vault, c.written);
    EXPECT_EQ(std::filesystem::exists(index), c.index_left);
    EXPECT_EQ(err.Is(kErrProtectedCommitUnverified), c.committed_unverified) << err.Text();
    // An unverified commit matches both errors, so save_failed is true in the fourth case as well.
    EXPECT_EQ(err.Is(kErrProtectedSaveFailed), c.save_failed) << err.Text();
    // Resets the directory after the case that keeps its index, so no case depends on what an
    // earlier one left.
    std::filesystem::remove(index);
  }
}

TEST(ProtectedEpochAdvance, FailedIndexRemovalAfterCommitIsCommittedUnverified) {
  TempDir tmp;
  const std::string dir = tmp.Join("protected-v1");
  auto vault = OpenProtectedVault(dir, testing::VaultKey());
  ASSERT_TRUE(vault.has_value()) << vault.error().Text();
  // A directory that is not empty under the index's name cannot be removed.
  const std::string index = dir + "/" + std::string(kProtectedIndexName);
  std::filesystem::create_directory(index);
  WriteFileOrDie(index + "/held", "x", 0600);
  std::lock_guard lock((*vault)->mu());
  // The write result itself carries no error, so the one returned can only come from the failed
  // removal.
  Error err = finishProtectedEpochAdvanceLocked(**vault, {true, {}});
  EXPECT_TRUE(err.Is(kErrProtectedCommitUnverified)) << err.Text();
}

}  // namespace
}  // namespace kestrune::knowledge::vault
