#include "knowledge/vault/protected_switches_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using knowledge::testing::ChangedAccess;
using testing::DeskAccess;
using testing::ItemID;
using testing::SwitchRecord;

class ProtectedToolHandlesTest : public testing::ProtectedSwitchesTest {
 protected:
  void SetUp() override {
    Plant({SwitchRecord(ItemID(1), "api_key", "p", "tool-secret-0123", "user_first"),
           SwitchRecord(ItemID(2), "password", "", "strict-secret", "strict"),
           SwitchRecord(ItemID(3), "api_key", "p", "other-secret", "user_first")});
    Open();
  }
  Result<ProtectedToolHandleBinding> Prepare(const std::string& id, int64_t max, bool authenticated = false) {
    return vault_->PrepareProtectedToolHandle(Context::Background(), id, max,
                                              DeskAccess("handle_issue", authenticated));
  }
  Result<ProtectedSecret> Resolve(const ProtectedToolHandleBinding& b, bool authenticated = false) {
    return vault_->ResolveProtectedForTool(Context::Background(), b,
                                           DeskAccess("tool_inject", authenticated));
  }
};

TEST_F(ProtectedToolHandlesTest, PreparedBindingResolvesToTheSecretAndIsRecorded) {
  const std::string before = StateBytes();
  auto binding = Prepare(ItemID(1), 16);
  ASSERT_TRUE(binding.has_value()) << binding.error().Text();
  EXPECT_EQ(binding->ItemID, ItemID(1));
  EXPECT_EQ(binding->ProjectID, "p");
  EXPECT_EQ(binding->Epoch, 1u);
  EXPECT_EQ(binding->MaxBytes, 16);
  EXPECT_EQ(binding->Seal.size(), 32u);
  EXPECT_EQ(StateBytes(), before) << "preparing records nothing";
  auto secret = Resolve(*binding);
  ASSERT_TRUE(secret.has_value()) << secret.error().Text();
  EXPECT_EQ(secret->item_id, ItemID(1));
  EXPECT_EQ(secret->secret, "tool-secret-0123");
  const ProtectedAccessEvent e = Events().back();
  EXPECT_EQ(e.operation, "act");
  EXPECT_EQ(e.item_id, ItemID(1));
  EXPECT_EQ(e.purpose, "tool_inject");
  EXPECT_EQ(e.result, "injected");
}

TEST_F(ProtectedToolHandlesTest, PrepareRefusals) {
  EXPECT_EQ(Prepare(ItemID(1), 15).error().Text(), "protected knowledge access denied");  // the secret is 16
  EXPECT_EQ(Prepare(ItemID(1), 0).error().Text(), "protected knowledge access denied");
  EXPECT_EQ(Prepare(ItemID(1), (1 << 20) + 1).error().Text(), "protected knowledge access denied");
  EXPECT_EQ(Prepare("protected-x", 16).error().Text(), "protected knowledge access denied");
  EXPECT_EQ(Prepare(ItemID(9), 16).error().Text(), "protected knowledge item not found");
  EXPECT_EQ(Prepare(ItemID(2), 64).error().Text(), "protected knowledge authentication is required");
  EXPECT_TRUE(Prepare(ItemID(2), 64, true).has_value());
  auto wrong_purpose =
      vault_->PrepareProtectedToolHandle(Context::Background(), ItemID(1), 16, DeskAccess("tool_inject"));
  EXPECT_EQ(wrong_purpose.error().Text(), "protected knowledge access denied");
  auto model = vault_->PrepareProtectedToolHandle(
      Context::Background(), ItemID(1), 16,
      ChangedAccess(DeskAccess("handle_issue"), [](auto& f) { f.actor = "model"; }));
  EXPECT_EQ(model.error().Text(), "protected knowledge access denied");
}

// A binding is only as good as the generation and the item it was prepared for.
TEST_F(ProtectedToolHandlesTest, BindingsOfAnotherGenerationProjectOrSizeAreRefused) {
  const ProtectedToolHandleBinding good = *Prepare(ItemID(1), 16);
  const ProtectedToolHandleBinding strict = *Prepare(ItemID(2), 64, true);
  auto changed = [&](auto change) {
    ProtectedToolHandleBinding b = good;
    change(b);
    return b;
  };
  const std::pair<const char*, ProtectedToolHandleBinding> refused[] = {
      // Edited after it was prepared: the seal no longer fits.
      {"larger maximum", changed([](auto& b) { b.MaxBytes = 64; })},
      {"another item of the project", changed([](auto& b) { b.ItemID = ItemID(3); })},
      {"seal changed", changed([](auto& b) { b.Seal[0] ^= 1; })},
      {"no seal", changed([](auto& b) { b.Seal.clear(); })},
      {"other project", changed([](auto& b) { b.ProjectID = "q"; })},
      {"no project", changed([](auto& b) { b.ProjectID = ""; })},
      {"maximum below the secret", changed([](auto& b) { b.MaxBytes = 15; })},
      {"maximum zero", changed([](auto& b) { b.MaxBytes = 0; })},
      {"epoch zero", changed([](auto& b) { b.Epoch = 0; })},
      {"future epoch", changed([](auto& b) { b.Epoch = 2; })},
  };
  for (const auto& [name, b] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Resolve(b).error().Text(), "protected knowledge access denied");
  }
  EXPECT_EQ(Resolve(strict).error().Text(), "protected knowledge authentication is required");
  ASSERT_TRUE(Resolve(strict, true).has_value());

  std::optional<ProtectedSettings> after;
  ASSERT_FALSE(
      vault_->RevokeAllProtectedGrants(Context::Background(), DeskAccess("settings_change"), &after));
  EXPECT_EQ(Resolve(good).error().Text(), "protected knowledge access denied");
  EXPECT_EQ(Resolve(strict, true).error().Text(), "protected knowledge access denied");
  // A binding prepared in the new generation works again.
  auto fresh = Prepare(ItemID(1), 16);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->Epoch, 2u);
  EXPECT_TRUE(Resolve(*fresh).has_value());
}

TEST_F(ProtectedToolHandlesTest, BindingOutlivesTheVaultObjectWithinItsGeneration) {
  const ProtectedToolHandleBinding good = *Prepare(ItemID(1), 16);
  vault_.reset();
  Open();
  auto secret = Resolve(good);
  ASSERT_TRUE(secret.has_value()) << secret.error().Text();
  EXPECT_EQ(secret->secret, "tool-secret-0123");
  // Another vault's key makes another seal.
  const std::string other = tmp_.Join("other");
  testing::PlantVaultState(other, State(), testing::VaultKey('j'));
  auto foreign = OpenProtectedVault(other, testing::VaultKey('j'));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ((*foreign)
                ->ResolveProtectedForTool(Context::Background(), good, DeskAccess("tool_inject"))
                .error()
                .Text(),
            "protected knowledge access denied");
}

TEST_F(ProtectedToolHandlesTest, FailedWriteGivesNoSecret) {
  const ProtectedToolHandleBinding good = *Prepare(ItemID(1), 16);
  fail_state_rename_ = true;
  auto secret = Resolve(good);
  ASSERT_FALSE(secret.has_value());
  EXPECT_TRUE(secret.error().Is(kErrProtectedSaveFailed));
}

}  // namespace
}  // namespace kestrune::knowledge::vault
