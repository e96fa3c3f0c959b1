/*
 * Exercises creating, matching, revoking and mass-revoking scoped grants through a vault that runs
 * on a clock the tests can move. A test plants a stored state before it opens the vault, then
 * calls the vault directly or through helpers that fill in a valid request, so a case changes only
 * the fields it is about. Grants and the policy epoch live in the stored settings, so the outcome
 * is judged by three things together: the returned error or decision, the state read back, and the
 * audit events.
 */
#include <chrono>

#include "knowledge/vault/protected_switches_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::WriteFileOrDie;
using knowledge::testing::ChangedAccess;
using testing::DeskAccess;
using testing::ItemID;
using testing::ModelAccess;
using testing::StoredGrant;
using testing::SwitchRecord;

// Used as the usual lifetime of a grant here; thirty of these are the longest lifetime the request
// table expects to be accepted.
constexpr auto kGrantDay = std::chrono::hours(24);

class ProtectedGrantsTest : public testing::ProtectedSwitchesTest {
 protected:
  // A category grant for "api_key" in project "p", a day ahead of the vault's clock.
  CreateProtectedScopedGrantRequest CategoryRequest() {
    // Both times come from the clock at the moment of the call, so a request kept across
    // clock_.Advance still carries its old expiry.
    return {.ItemID = "",
            .Category = "api_key",
            .ProjectID = "p",
            .Provider = "acme",
            .Model = "m",
            .Purpose = "send",
            .MaxBytes = 64,
            .ExpiresAt = clock_.Now().Add(kGrantDay),
            .SessionID = "",
            .Now = clock_.Now()};
  }
  // The access is fixed to an authenticated desk user; tests about other callers go to the vault
  // directly. Without g, the created grant is dropped and only the error counts.
  Error Create(const CreateProtectedScopedGrantRequest& r, ProtectedScopedGrant* g = nullptr) {
    ProtectedScopedGrant ignored;
    return vault_->CreateProtectedScopedGrant(Context::Background(), DeskAccess("grant_change"), r,
                                              g != nullptr ? g : &ignored);
  }
  // The defaults fit a grant made from CategoryRequest: 10 bytes is under its 64, and session s1
  // is accepted because that grant names no session. A grant bound to s2 does not match.
  ProtectedModelUseRequest UseRequest(const std::string& item, int64_t bytes = 10) {
    return {.ItemID = item,
            .ProjectID = "p",
            .Provider = "acme",
            .Model = "m",
            .Purpose = "send",
            .ByteCount = bytes,
            .SessionID = "s1",
            .Now = clock_.Now()};
  }
  // A refusal by policy is not an error: it comes back as a decision with Allowed false. A real
  // error goes to err if the caller gave one, and otherwise fails the test, so it can't pass for
  // an ordinary denial.
  ProtectedPolicyDecision Use(const ProtectedModelUseRequest& r, Error* err = nullptr) {
    ProtectedPolicyDecision d;
    Error e = vault_->AuthorizeProtectedModelUse(Context::Background(), ModelAccess(), r, &d);
    if (err != nullptr) *err = e;
    EXPECT_FALSE(e && err == nullptr) << e.Text();
    return d;
  }
  // Without out, the settings left after the revocation are dropped; the access is again the
  // authenticated desk user.
  Error RevokeAll(std::optional<ProtectedSettings>* out = nullptr) {
    std::optional<ProtectedSettings> ignored;
    return vault_->RevokeAllProtectedGrants(Context::Background(), DeskAccess("settings_change"),
                                            out != nullptr ? out : &ignored);
  }
};

TEST_F(ProtectedGrantsTest, TheTwoHundredFiftySixthGrantIsTheLast) {
  protectedVaultState state = newProtectedVaultState();
  std::vector<ProtectedScopedGrant> grants;
  // Planting 255 grants in the state saves as many creations. They are for "password", so none of
  // them equals the api_key request made below.
  for (int i = 0; i < 255; ++i) {
    grants.push_back(
        StoredGrant("grant-" + std::to_string(i), "", "password", 1, clock_.Now().Add(kGrantDay)));
  }
  state.settings->grants = grants;
  PlantState(state);
  Open();
  ASSERT_FALSE(Create(CategoryRequest()));
  EXPECT_EQ(State().settings->Grants().size(), 256u);
  CreateProtectedScopedGrantRequest another = CategoryRequest();
  // One byte more than the first request makes this a different grant. An identical one would be
  // refused as a repeat, with another error text, and the limit would not be tested.
  another.MaxBytes = 65;
  EXPECT_EQ(Create(another).Text(), "protected vault capacity limit reached");
}

TEST_F(ProtectedGrantsTest, CreateRequestTable) {
  // One item in project p and one in no project, so the item rows can tell a project match from a
  // mismatch.
  Plant({SwitchRecord(ItemID(1), "api_key", "p", "key-in-p"),
         SwitchRecord(ItemID(2), "api_key", "", "no-project")});
  Open();
  const Time now = clock_.Now();
  // Each row starts from a fresh acceptable request and changes only what its lambda sets, so a
  // refusal can be traced to that change. The captures are by reference, so the rows share the
  // same now.
  auto with = [&](auto change) {
    CreateProtectedScopedGrantRequest r = CategoryRequest();
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    CreateProtectedScopedGrantRequest request;
    bool accepted;
  };
  const Case cases[] = {
      {"expiry exactly 30 days ahead", with([&](auto& r) { r.ExpiresAt = now.Add(30 * kGrantDay); }), true},
      {"one nanosecond past 30 days",
       with([&](auto& r) { r.ExpiresAt = now.Add(30 * kGrantDay + std::chrono::nanoseconds(1)); }), false},
      {"expiry equal to now", with([&](auto& r) { r.ExpiresAt = now; }), false},
      // The caller's clock is not the vault's: a stale Now does not stretch the limit.
      {"stale Now, 30 days past the vault's now", with([&](auto& r) {
         r.Now = now.Add(-kGrantDay);
         r.ExpiresAt = now.Add(30 * kGrantDay + std::chrono::hours(1));
       }),
       false},
      {"future Now, expiry already past for the vault", with([&](auto& r) {
         r.Now = now.Add(-2 * kGrantDay);
         r.ExpiresAt = now.Add(-kGrantDay);
       }),
       false},
      {"item grant for the item's project", with([&](auto& r) {
         // Moves the target from the category to a single item; with the category left in place
         // the request would name both.
         r.ItemID = ItemID(1);
         r.Category = "";
       }),
       true},
      {"item grant, item without project", with([&](auto& r) {
         // The request still says project p while item 2 has an empty project, and an empty
         // project does not count as a match for every project.
         r.ItemID = ItemID(2);
         r.Category = "";
       }),
       false},
      {"item grant, other category", with([&](auto& r) {
         // Item 1 is an api_key, so naming "password" beside its id contradicts the stored record.
         r.ItemID = ItemID(1);
         r.Category = "password";
       }),
       false},
      {"item grant, unknown item", with([&](auto& r) { r.ItemID = ItemID(9); }), false},
      {"item id of another form", with([&](auto& r) { r.ItemID = "protected-1"; }), false},
      {"no target", with([&](auto& r) { r.Category = ""; }), false},
      {"unknown category", with([&](auto& r) { r.Category = "secrets"; }), false},
      {"purpose read", with([&](auto& r) { r.Purpose = "read"; }), false},
      {"no bytes", with([&](auto& r) { r.MaxBytes = 0; }), false},
      {"over 1 MiB", with([&](auto& r) { r.MaxBytes = (1 << 20) + 1; }), false},
      {"project with spaces around", with([&](auto& r) { r.ProjectID = " p"; }), false},
      {"no model", with([&](auto& r) { r.Model = ""; }), false},
      {"session not normalised", with([&](auto& r) { r.SessionID = "a\tb"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because the accepted rows do change the state.
    const std::string before = StateBytes();
    ProtectedScopedGrant g;
    Error err = Create(c.request, &g);
    if (c.accepted) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(g.id.starts_with("grant-")) << g.id;
      // Creating a grant stamps the current epoch and does not advance it: both accepted rows get
      // 1, the epoch of a newly made state.
      EXPECT_EQ(g.epoch, 1u);
      continue;
    }
    // Every refused row expects this same text, so the caller is not told which field was at
    // fault.
    EXPECT_EQ(err.Text(), "protected knowledge access denied");
    EXPECT_TRUE(g.id.empty());
    EXPECT_EQ(StateBytes(), before);
  }
}

TEST_F(ProtectedGrantsTest, TheSameRequestTwiceAndAnUnauthenticatedOneAreRefused) {
  Plant({});
  Open();
  ProtectedScopedGrant g;
  ASSERT_FALSE(Create(CategoryRequest(), &g));
  // An identical grant is already stored, so the repeat is refused instead of returning the
  // existing one or adding a second.
  EXPECT_EQ(Create(CategoryRequest()).Text(), "protected knowledge access denied");
  ProtectedScopedGrant none;
  CreateProtectedScopedGrantRequest other = CategoryRequest();
  // A different session makes this a new request, so the two refusals below come from the access
  // and not from the repeat.
  other.SessionID = "s2";
  EXPECT_EQ(
      vault_
          ->CreateProtectedScopedGrant(Context::Background(), DeskAccess("grant_change", false), other, &none)
          .Text(),
      "protected knowledge authentication is required");
  EXPECT_EQ(
      vault_
          ->CreateProtectedScopedGrant(Context::Background(),
                                       ChangedAccess(DeskAccess("grant_change"),
                                                     [](auto& f) { f.authoritative_current_user = false; }),
                                       other, &none)
          .Text(),
      "protected knowledge access denied");
  // The category grant's event names no item and carries the grant.
  std::vector<ProtectedAccessEvent> events = Events();
  // Three refused attempts followed the one success, and none of them left an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].operation, "policy_change");
  EXPECT_TRUE(events[0].item_id.empty());
  EXPECT_EQ(events[0].grant_id, g.id);
  EXPECT_EQ(events[0].result, "grant_created");
  EXPECT_EQ(State().settings->Grants().size(), 1u);
}

TEST_F(ProtectedGrantsTest, CommittedButUnverifiedCreationStillGivesTheStoredGrant) {
  Plant({});
  Open();
  // Makes the check after the write fail, so the grant is stored but the call cannot confirm it.
  fail_final_check_ = true;
  ProtectedScopedGrant g;
  Error err = Create(CategoryRequest(), &g);
  EXPECT_TRUE(err.Is(kErrProtectedCommitUnverified)) << err.Text();
  // Here an error comes with a filled grant, unlike a refusal. The caller needs the id to find or
  // revoke a grant that really exists.
  ASSERT_FALSE(g.id.empty());
  ASSERT_EQ(State().settings->Grants().size(), 1u);
  EXPECT_EQ(State().settings->Grants()[0].id, g.id);
}

TEST_F(ProtectedGrantsTest, RevokingOneKeepsTheEpochAndTheOrderOfTheRest) {
  protectedVaultState state = newProtectedVaultState();
  // A value other than the starting 1, so that both a reset and an unwanted advance to 6 would
  // show. The planted grants carry the same epoch.
  state.settings->epoch = 5;
  state.settings->grants = std::vector<ProtectedScopedGrant>{
      StoredGrant("grant-a", "", "api_key", 5, clock_.Now().Add(kGrantDay)),
      StoredGrant("grant-b", "", "password", 5, clock_.Now().Add(kGrantDay)),
      StoredGrant("grant-c", "", "recovery_code", 5, clock_.Now().Add(kGrantDay))};
  PlantState(state);
  Open();
  std::optional<ProtectedSettings> after;
  const ProtectedAccessContext access = DeskAccess("grant_change");
  // An unknown but well-formed id, one with path characters, one with a space and an empty one are
  // all refused alike, with the state untouched.
  for (std::string_view bad : {"grant-z", "grant/../a", "grant a", ""}) {
    SCOPED_TRACE(bad);
    const std::string before = StateBytes();
    EXPECT_EQ(vault_->RevokeProtectedGrant(Context::Background(), bad, access, &after).Text(),
              "protected knowledge access denied");
    EXPECT_FALSE(after.has_value());
    EXPECT_EQ(StateBytes(), before);
  }
  EXPECT_EQ(
      vault_
          ->RevokeProtectedGrant(Context::Background(), "grant-b", DeskAccess("grant_change", false), &after)
          .Text(),
      "protected knowledge authentication is required");
  // Taking out the middle grant shows that the rest close up in order: a, b, c becomes a, c.
  ASSERT_FALSE(vault_->RevokeProtectedGrant(Context::Background(), "grant-b", access, &after));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->epoch, 5u);
  ASSERT_EQ(after->Grants().size(), 2u);
  EXPECT_EQ(after->Grants()[0].id, "grant-a");
  EXPECT_EQ(after->Grants()[1].id, "grant-c");
  EXPECT_EQ(State().settings->Grants().size(), 2u);
  const ProtectedAccessEvent e = Events().back();
  EXPECT_EQ(e.grant_id, "grant-b");
  EXPECT_EQ(e.result, "grant_revoked");
}

TEST_F(ProtectedGrantsTest, RevokeAllWithoutGrantsStillEndsTheGeneration) {
  protectedVaultState state = newProtectedVaultState();
  // Starts with the index switched on, so that the revocation has something to switch off.
  state.settings->index = testing::IndexConfig("exact");
  PlantState(state);
  // The content is no valid index file, yet the revocation below is expected to succeed and remove
  // it.
  WriteFileOrDie(IndexPath(), "old index", 0600);
  Open();
  std::optional<ProtectedSettings> after;
  ASSERT_FALSE(RevokeAll(&after));
  ASSERT_TRUE(after.has_value());
  // The epoch goes from 1 to 2 although there was no grant to revoke.
  EXPECT_EQ(after->epoch, 2u);
  EXPECT_FALSE(after->index.enabled);
  EXPECT_FALSE(Exists(IndexPath()));
  EXPECT_EQ(Events().back().result, "grants_revoked_all");
  EXPECT_EQ(
      vault_->RevokeAllProtectedGrants(Context::Background(), DeskAccess("settings_change", false), &after)
          .Text(),
      "protected knowledge authentication is required");
  // The earlier success left a value here, so a refused call must clear its output and not leave
  // old settings standing.
  EXPECT_FALSE(after.has_value());
}

TEST_F(ProtectedGrantsTest, ModelUseTable) {
  const std::string never = ItemID(1), asked = ItemID(2), granted = ItemID(3);
  // The three items differ in their last setting, the rule for model use; category and project are
  // the same, so only that rule and the grants decide.
  Plant({SwitchRecord(never, "api_key", "p", "secret-never", "user_first", "never"),
         SwitchRecord(asked, "api_key", "p", "secret-asked", "user_first", "ask_every_time"),
         SwitchRecord(granted, "api_key", "p", "secret-granted", "user_first", "scoped_grants")});
  Open();
  CreateProtectedScopedGrantRequest small = CategoryRequest();
  small.ItemID = granted;
  // The two grants are told apart by size and session: this one allows 8 bytes in s1 for one item,
  // the category grant 64 bytes in s2.
  small.MaxBytes = 8;
  small.SessionID = "s1";
  ProtectedScopedGrant small_grant;
  ASSERT_FALSE(Create(small, &small_grant));
  CreateProtectedScopedGrantRequest other_session = CategoryRequest();
  other_session.SessionID = "s2";
  ASSERT_FALSE(Create(other_session));

  Error err;
  // The trusted local user is not a model.
  ProtectedPolicyDecision d;
  EXPECT_EQ(vault_
                ->AuthorizeProtectedModelUse(Context::Background(), DeskAccess("model_use"),
                                             UseRequest(granted), &d)
                .Text(),
            "protected knowledge access denied");
  EXPECT_EQ(
      vault_->AuthorizeProtectedModelUse(Context::Background(), ModelAccess(), UseRequest(ItemID(9)), &d)
          .Text(),
      "protected knowledge item not found");

  // The denial arrives without an error and is still recorded, with the model as the actor.
  d = Use(UseRequest(never), &err);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(d.Allowed);
  EXPECT_EQ(Events().back().result, "denied");
  EXPECT_EQ(Events().back().decision, "denied");
  EXPECT_EQ(Events().back().actor, "model");

  EXPECT_FALSE(Use(UseRequest(asked)).Allowed);
  // Nine bytes exceed the item grant; the category grant is bound to session s2.
  EXPECT_FALSE(Use(UseRequest(granted, 9)).Allowed);
  // Exactly 8 bytes fits, so the limit is inclusive, and the decision names the grant that allowed
  // it.
  d = Use(UseRequest(granted, 8));
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.GrantID, small_grant.id);
  EXPECT_EQ(Events().back().result, "authorized");
  EXPECT_EQ(Events().back().grant_id, small_grant.id);
  // The same 9 bytes pass in s2, where the category grant's 64 applies.
  ProtectedModelUseRequest in_s2 = UseRequest(granted, 9);
  in_s2.SessionID = "s2";
  EXPECT_TRUE(Use(in_s2).Allowed);
}

// Attacks on a grant: expiry by the vault's clock whatever the request says, a
// revoked grant, and revoke-all.
TEST_F(ProtectedGrantsTest, GrantsStopMatchingWhenTheyEnd) {
  const std::string item = ItemID(3);
  Plant({SwitchRecord(item, "api_key", "p", "secret-granted", "user_first", "scoped_grants")});
  Open();
  CreateProtectedScopedGrantRequest r = CategoryRequest();
  r.SessionID = "s1";
  ProtectedScopedGrant g;
  ASSERT_FALSE(Create(r, &g));
  // Shows that the grant matches first, so the denials below can only come from what changed in
  // between.
  ASSERT_TRUE(Use(UseRequest(item)).Allowed);

  clock_.Advance(kGrantDay);  // the expiry itself: no longer before it
  ProtectedModelUseRequest stale = UseRequest(item);
  // The request claims 23 hours after creation, when the grant would still be alive; the vault's
  // own clock says 24, and that decides.
  stale.Now = clock_.Now().Add(-std::chrono::hours(1));
  EXPECT_FALSE(Use(stale).Allowed);
  EXPECT_EQ(Events().back().result, "denied");
  // With the clock back, the same grant matches again: the denied use did not remove it from the
  // state.
  clock_.Advance(-kGrantDay);
  ASSERT_TRUE(Use(UseRequest(item)).Allowed);

  std::optional<ProtectedSettings> after;
  ASSERT_FALSE(vault_->RevokeProtectedGrant(Context::Background(), g.id, DeskAccess("grant_change"), &after));
  EXPECT_FALSE(Use(UseRequest(item)).Allowed);
  EXPECT_EQ(Events().back().result, "denied");

  // The request that was a repeat while its grant was stored is accepted again once that grant is
  // revoked.
  ASSERT_FALSE(Create(r, &g));
  ASSERT_TRUE(Use(UseRequest(item)).Allowed);
  ASSERT_FALSE(RevokeAll());
  EXPECT_FALSE(Use(UseRequest(item)).Allowed);
  EXPECT_EQ(Events().back().result, "denied");
  // A grant of the new generation works again.
  ASSERT_FALSE(Create(r, &g));
  // Revoking the single grant left the epoch alone; only the revoke-all moved it from 1 to 2.
  EXPECT_EQ(g.epoch, 2u);
  EXPECT_TRUE(Use(UseRequest(item)).Allowed);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
