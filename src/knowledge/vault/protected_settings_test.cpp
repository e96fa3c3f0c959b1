#include <sys/stat.h>

#include <limits>

#include "knowledge/vault/protected_switches_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::WriteFileOrDie;
using knowledge::testing::ChangedAccess;
using testing::DeskAccess;
using testing::ItemID;
using testing::SwitchRecord;

UpdateProtectedSettingsRequest DefaultSettingsUpdate() {
  return {.LocalMode = "user_first",
          .RequireAuthenticationReveal = false,
          .RequireAuthenticationCopy = false,
          .ClipboardTimeoutSeconds = 60,
          .ModelSend = "ask_every_time"};
}

class ProtectedSettingsTest : public testing::ProtectedSwitchesTest {};

TEST_F(ProtectedSettingsTest, ReadingWritesNothingAndRecordsNothing) {
  Plant({SwitchRecord(ItemID(1), "password", "", "pw-one")});
  ProtectedVault& vault = Open();
  const std::string before = StateBytes();
  auto first = vault.GetProtectedSettings(Context::Background(), DeskAccess("settings_read", false));
  auto second = vault.GetProtectedSettings(Context::Background(), DeskAccess("settings_read", false));
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(encodeProtectedIndexConfiguration(first->index),
            encodeProtectedIndexConfiguration(second->index));
  EXPECT_EQ(first->epoch, second->epoch);
  EXPECT_EQ(first->local_mode, "user_first");
  EXPECT_EQ(StateBytes(), before);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(vault.GetProtectedSettings(Context::Background(), DeskAccess("settings_change"))
                  .error()
                  .Is(kErrProtectedAccessDenied));
}

TEST_F(ProtectedSettingsTest, RepeatedValuesStillEndTheGeneration) {
  protectedVaultState state = newProtectedVaultState();
  state.settings->epoch = 3;
  state.settings->index = testing::IndexConfig("exact");
  state.settings->grants = std::vector<ProtectedScopedGrant>{
      testing::StoredGrant("grant-1", "", "api_key", 3, Time::Date(2026, 1, 5, 0, 0, 0, 0))};
  PlantState(state);
  WriteFileOrDie(IndexPath(), "an index of epoch 3", 0600);
  ProtectedVault& vault = Open();
  ProtectedSettingsMutationResult result;
  ASSERT_FALSE(vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"),
                                             DefaultSettingsUpdate(), &result));
  EXPECT_EQ(result.Status, "complete");
  EXPECT_EQ(result.Settings.epoch, 4u);
  EXPECT_TRUE(result.Settings.Grants().empty());
  EXPECT_FALSE(result.Settings.index.enabled);
  EXPECT_FALSE(Exists(IndexPath()));
  protectedVaultState stored = State();
  EXPECT_EQ(stored.settings->epoch, 4u);
  EXPECT_TRUE(stored.settings->Grants().empty());
  ASSERT_EQ(stored.access_events->size(), 1u);
  const ProtectedAccessEvent& e = stored.access_events->front();
  EXPECT_EQ(e.operation, "policy_change");
  EXPECT_EQ(e.result, "settings_updated");
  EXPECT_EQ(e.decision, "allowed");
  EXPECT_EQ(e.purpose, "settings_change");
  EXPECT_TRUE(e.item_id.empty() && e.grant_id.empty());
  EXPECT_EQ(e.at, clock_.Now());
}

TEST_F(ProtectedSettingsTest, RefusalsTable) {
  Plant({SwitchRecord(ItemID(1), "password", "", "pw-one")});
  ProtectedVault& vault = Open();
  const ProtectedAccessContext ok = DeskAccess("settings_change");
  auto update = [](auto change) {
    UpdateProtectedSettingsRequest r = DefaultSettingsUpdate();
    change(r);
    return r;
  };
  auto changed = [&](bool authenticated, auto change) {
    return ChangedAccess(DeskAccess("settings_change", authenticated), change);
  };
  struct Case {
    const char* name;
    ProtectedAccessContext access;
    UpdateProtectedSettingsRequest request;
    Error want;  // empty: accepted
  };
  const Case cases[] = {
      {"clipboard 5", ok, update([](auto& r) { r.ClipboardTimeoutSeconds = 5; }), {}},
      {"clipboard 3600", ok, update([](auto& r) { r.ClipboardTimeoutSeconds = 3600; }), {}},
      {"clipboard 4", ok, update([](auto& r) { r.ClipboardTimeoutSeconds = 4; }),
       kErrInvalidProtectedRequest},
      {"clipboard 3601", ok, update([](auto& r) { r.ClipboardTimeoutSeconds = 3601; }),
       kErrInvalidProtectedRequest},
      {"unknown mode", ok, update([](auto& r) { r.LocalMode = "open"; }), kErrInvalidProtectedRequest},
      {"mode not trimmed", ok, update([](auto& r) { r.LocalMode = " strict"; }), kErrInvalidProtectedRequest},
      {"unknown send policy", ok, update([](auto& r) { r.ModelSend = "always"; }),
       kErrInvalidProtectedRequest},
      {"unauthenticated, invalid request", DeskAccess("settings_change", false),
       update([](auto& r) { r.ClipboardTimeoutSeconds = 1; }), kErrProtectedAuthRequired},
      {"model actor", changed(true, [](auto& f) { f.actor = "model"; }), DefaultSettingsUpdate(),
       kErrProtectedAccessDenied},
      {"model actor, unauthenticated", changed(false, [](auto& f) { f.actor = "model"; }),
       DefaultSettingsUpdate(), kErrProtectedAccessDenied},
      {"no intent", changed(true, [](auto& f) { f.authoritative_current_user = false; }),
       DefaultSettingsUpdate(), kErrProtectedAccessDenied},
      {"no intent, unauthenticated", changed(false, [](auto& f) { f.authoritative_current_user = false; }),
       DefaultSettingsUpdate(), kErrProtectedAccessDenied},
      {"not host verified", changed(true, [](auto& f) { f.host_verified = false; }), DefaultSettingsUpdate(),
       kErrProtectedAccessDenied},
      {"not host verified, unauthenticated", changed(false, [](auto& f) { f.host_verified = false; }),
       DefaultSettingsUpdate(), kErrProtectedAccessDenied},
      {"other purpose", DeskAccess("settings_read"), DefaultSettingsUpdate(), kErrProtectedAccessDenied},
      {"other purpose, unauthenticated", DeskAccess("grant_change", false), DefaultSettingsUpdate(),
       kErrProtectedAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = StateBytes();
    const uint64_t epoch = State().settings->epoch;
    ProtectedSettingsMutationResult result;
    Error err = vault.UpdateProtectedSettings(Context::Background(), c.access, c.request, &result);
    if (!c.want) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(result.Settings.clipboard_timeout_seconds, c.request.ClipboardTimeoutSeconds);
      EXPECT_EQ(State().settings->epoch, epoch + 1);
      continue;
    }
    EXPECT_EQ(err.Text(), c.want.Text());
    EXPECT_TRUE(result.Status.empty());
    EXPECT_EQ(StateBytes(), before);
  }
}

TEST_F(ProtectedSettingsTest, CancelledContextIsItsOwnError) {
  Plant({});
  ProtectedVault& vault = Open();
  CancelableContext canceled = WithCancel(Context::Background());
  canceled.cancel();
  ProtectedSettingsMutationResult result;
  Error err = vault.UpdateProtectedSettings(canceled.ctx, DeskAccess("settings_change"),
                                            DefaultSettingsUpdate(), &result);
  EXPECT_EQ(err.Text(), "context canceled");
  auto read = vault.GetProtectedSettings(canceled.ctx, DeskAccess("settings_read"));
  EXPECT_TRUE(!read && read.error().Text() == "context canceled");
}

TEST_F(ProtectedSettingsTest, LargestEpochLeavesTheStateAsItWas) {
  Plant({}, std::numeric_limits<uint64_t>::max());
  ProtectedVault& vault = Open();
  const std::string before = StateBytes();
  ProtectedSettingsMutationResult result;
  Error err = vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"),
                                            DefaultSettingsUpdate(), &result);
  EXPECT_EQ(err.Text(), "protected vault capacity limit reached");
  EXPECT_TRUE(result.Status.empty());
  EXPECT_EQ(StateBytes(), before);
}

TEST_F(ProtectedSettingsTest, FailedIndexRemovalAfterTheCommitIsReportedWithTheNewSettings) {
  Plant({});
  // A directory with a file in it cannot be removed as a file.
  ASSERT_EQ(::mkdir(IndexPath().c_str(), 0700), 0);
  WriteFileOrDie(IndexPath() + "/inside", "x", 0600);
  ProtectedVault& vault = Open();
  UpdateProtectedSettingsRequest request = DefaultSettingsUpdate();
  request.LocalMode = "strict";
  ProtectedSettingsMutationResult result;
  Error err =
      vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"), request, &result);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kErrProtectedCommitUnverified)) << err.Text();
  EXPECT_EQ(result.Status, "committed_verification_incomplete");
  EXPECT_EQ(result.Settings.local_mode, "strict");
  EXPECT_EQ(result.Settings.epoch, 2u);
  EXPECT_EQ(State().settings->local_mode, "strict");
  EXPECT_NE(err.Text().find("\nprotected vault change committed but final verification was incomplete"),
            std::string::npos)
      << err.Text();
}

TEST_F(ProtectedSettingsTest, StateWriteThatDidNotCommitGivesNothing) {
  Plant({});
  ProtectedVault& vault = Open();
  const std::string before = StateBytes();
  fail_state_rename_ = true;
  ProtectedSettingsMutationResult result;
  Error err = vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"),
                                            DefaultSettingsUpdate(), &result);
  EXPECT_TRUE(err.Is(kErrProtectedSaveFailed)) << err.Text();
  EXPECT_FALSE(err.Is(kErrProtectedCommitUnverified));
  EXPECT_TRUE(result.Status.empty());
  EXPECT_EQ(StateBytes(), before);
}

// Loosening keeps what the user saved stricter than the settings of its day;
// tightening moves everything.
TEST_F(ProtectedSettingsTest, LooseningKeepsItemsSavedStricterAndTighteningMovesAll) {
  const std::string strict_item = ItemID(1), never_item = ItemID(2), plain_item = ItemID(3);
  Plant({SwitchRecord(strict_item, "password", "", "a", "strict", "ask_every_time"),
         SwitchRecord(never_item, "password", "", "b", "user_first", "never"),
         SwitchRecord(plain_item, "password", "", "c", "user_first", "ask_every_time")});
  ProtectedVault& vault = Open();
  UpdateProtectedSettingsRequest looser = DefaultSettingsUpdate();
  looser.LocalMode = "local_open";
  looser.ModelSend = "scoped_grants";
  ProtectedSettingsMutationResult result;
  ASSERT_FALSE(
      vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"), looser, &result));
  auto policy = [&](const std::string& id) { return (*State().items)[id].item.policy; };
  EXPECT_EQ(policy(strict_item).local_mode, "strict");
  EXPECT_EQ(policy(strict_item).model_send, "scoped_grants");
  EXPECT_EQ(policy(never_item).local_mode, "local_open");
  EXPECT_EQ(policy(never_item).model_send, "never");
  EXPECT_EQ(policy(plain_item).local_mode, "local_open");
  EXPECT_EQ(policy(plain_item).model_send, "scoped_grants");
  for (const std::string& id : {strict_item, never_item, plain_item}) EXPECT_EQ(policy(id).epoch, 2) << id;

  UpdateProtectedSettingsRequest tighter = DefaultSettingsUpdate();
  tighter.LocalMode = "strict";
  tighter.ModelSend = "never";
  ASSERT_FALSE(
      vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"), tighter, &result));
  for (const std::string& id : {strict_item, never_item, plain_item}) {
    EXPECT_EQ(policy(id).local_mode, "strict") << id;
    EXPECT_EQ(policy(id).model_send, "never") << id;
  }
  // From "strict" settings every item follows a loosening: none was saved stricter.
  ASSERT_FALSE(
      vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"), looser, &result));
  for (const std::string& id : {strict_item, never_item, plain_item}) {
    EXPECT_EQ(policy(id).local_mode, "local_open") << id;
    EXPECT_EQ(policy(id).model_send, "scoped_grants") << id;
    EXPECT_EQ(policy(id).epoch, 4) << id;
  }
}

TEST_F(ProtectedSettingsTest, ItemsTakeTheUpdateTimeButNeverOneBeforeTheirCreation) {
  protectedVaultRecord ahead = SwitchRecord(ItemID(2), "password", "", "b");
  ahead.item.created_at = Time::Date(2027, 6, 1, 0, 0, 0, 0);  // made where the clock ran ahead
  ahead.item.updated_at = ahead.item.created_at;
  Plant({SwitchRecord(ItemID(1), "password", "", "a"), ahead});
  ProtectedVault& vault = Open();
  ProtectedSettingsMutationResult result;
  ASSERT_FALSE(vault.UpdateProtectedSettings(Context::Background(), DeskAccess("settings_change"),
                                             DefaultSettingsUpdate(), &result));
  protectedVaultState s = State();
  EXPECT_EQ((*s.items)[ItemID(1)].item.updated_at, clock_.Now());
  EXPECT_EQ((*s.items)[ItemID(2)].item.updated_at, ahead.item.created_at);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
