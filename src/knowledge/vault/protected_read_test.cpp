/*
 * Runs the vault's search, reveal, copy and delete against a real vault directory and checks both
 * the returned value and what was stored. A test builds a state, opens a vault on it through
 * VaultDir, makes its calls and then reads the state, the events or the raw file bytes back.
 * Comparing the bytes before and after proves that a refusal wrote nothing, while counting events
 * proves that a decision was logged. The Reveal and Copy helpers bundle the error with the secret,
 * so that a test can check that a refused read hands out nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "fileutil/test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_epoch.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_items_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::Access;
using testing::ActorAccess;
using testing::NumberedID;
using testing::NumberedRecord;
using testing::StateWithItems;
using testing::Unauthoritative;
using testing::VaultDir;

// Whole seconds from one fixed base, so the order of items depends only on the small numbers given
// to the tests.
Time At(int s) {
  return Time::Unix(1767000000 + s);
}

// Items for the search: a service, a tag, and words only in the category or the
// source references, saved at chosen instants.
protectedVaultState SearchState() {
  protectedVaultState s = newProtectedVaultState();
  auto add = [&](unsigned n, int at, const std::function<void(ProtectedItem&)>& edit) {
    protectedVaultRecord r = NumberedRecord(n, At(at));
    // The service is emptied before the edit, so an item matches a query only through the text its
    // own edit puts there.
    r.item.service.clear();
    edit(r.item);
    (*s.items)[r.item.id] = r;
  };
  // Items 1 and 2 hold the words in searched fields. Item 3 has them only in its source references
  // and must not be found. Items 3 and 4 share instant 20, which makes the order by id visible.
  add(1, 10, [](ProtectedItem& i) { i.service = "acme cloud"; });
  add(2, 30, [](ProtectedItem& i) { i.tags = {"old", "the acme cloud login"}; });
  add(3, 20, [](ProtectedItem& i) { i.source_refs = {"acme cloud"}; });
  add(4, 20, [](ProtectedItem& i) { i.category = "api_key"; i.account_alias = "Straße"; });
  return s;
}

std::vector<std::string> IDs(const std::vector<ProtectedItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Folding here means lower case and single blanks. "STRASSE" becomes "strasse" and misses
// "Straße", while a capital "ẞ" becomes "ß" and finds it. The id query drops the ten characters of
// "protected-" and looks for the rest, which would hit item 1 if ids were searched. Item 2, saved
// at 30, comes before item 1, saved at 10.
TEST(ProtectedSearch, QueryIsFoldedAndMatchesOnlyPublicTexts) {
  VaultDir v;
  ProtectedVault& vault = v.OpenWith(SearchState());
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"two capitalised words with blanks", "  ACME   Cloud ", {NumberedID(2), NumberedID(1)}},
      {"a tab between them", "acme\tcloud", {NumberedID(2), NumberedID(1)}},
      {"a no-break space between them", "acme\u00a0cloud", {NumberedID(2), NumberedID(1)}},
      {"lower-cased beyond ASCII", "STRASSE", {}},
      {"the simple mapping of a capital", "STRAẞE", {NumberedID(4)}},
      {"the category is not searched", "api_key", {}},
      {"the id is not searched", NumberedID(1).substr(10), {}},
      {"the empty query: every item, newest first, equal instants by id", "",
       {NumberedID(2), NumberedID(3), NumberedID(4), NumberedID(1)}},
      {"only blanks act as the empty query", " \t ", {NumberedID(2), NumberedID(3), NumberedID(4), NumberedID(1)}},
  };
  for (const Case& c : cases) {
    std::vector<ProtectedItem> found;
    // The vault is shared by the cases and its log grows, so each case looks only at the events
    // added after this count.
    const size_t before = v.Events().size();
    Error err = vault.SearchProtected(Context::Background(), Access("metadata_search"), c.query, &found);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(IDs(found), c.want) << c.name;
    const auto events = v.Events();
    // A search logs one event for each item found, in the order of the results, and none when
    // nothing matches.
    ASSERT_EQ(events.size(), before + c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const ProtectedAccessEvent& e = events[before + i];
      EXPECT_EQ(e.item_id, c.want[i]) << c.name;
      EXPECT_EQ(e.operation, "retrieve");
      EXPECT_EQ(e.result, "found");
      EXPECT_EQ(e.purpose, "metadata_search");
    }
  }
}

// The cases share one vault because none of them may change it. The length limit is tried on both
// sides: 1024 bytes are accepted and simply find nothing, while 1025 are an invalid request.
TEST(ProtectedSearch, RefusalsAndEmptyResultsWriteNothing) {
  VaultDir v;
  protectedVaultState strict = SearchState();
  strict.settings->local_mode = "strict";
  // The mode is set on the items as well as in the settings, since the policy reads the mode from
  // the item.
  for (auto& [id, r] : *strict.items) r.item.policy.local_mode = "strict";
  ProtectedVault& vault = v.OpenWith(strict);
  const std::string before = v.FileBytes();
  struct Case {
    const char* name;
    ProtectedAccessContext access;
    std::string query;
    std::string want;
  } cases[] = {
      {"U+0007", Access("metadata_search"), "acme\acloud", "invalid protected knowledge request"},
      {"U+0085 passes, U+0080 does not", Access("metadata_search"), "acme\u0080", "invalid protected knowledge request"},
      {"invalid UTF-8", Access("metadata_search"), "acme\xff", "invalid protected knowledge request"},
      {"1025 bytes", Access("metadata_search"), std::string(1025, 'a'), "invalid protected knowledge request"},
      {"the model", ActorAccess("model", "metadata_search"), "acme", "protected knowledge access denied"},
      {"the user without authoritative intent", Unauthoritative("metadata_search"), "acme",
       "protected knowledge access denied"},
      {"another purpose", Access("reveal"), "acme", "protected knowledge access denied"},
      {"no match", Access("metadata_search"), "nothing like it", ""},
      {"1024 bytes, no match", Access("metadata_search"), std::string(1024, 'a'), ""},
  };
  for (const Case& c : cases) {
    std::vector<ProtectedItem> found;
    Error err = vault.SearchProtected(Context::Background(), c.access, c.query, &found);
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_TRUE(found.empty()) << c.name;
  }
  // Compared once for all the cases, and before the search below, which finds items and so writes
  // events.
  EXPECT_EQ(v.FileBytes(), before);
  std::vector<ProtectedItem> found;
  // U+0085 counts as a blank between the words, so this is the query "acme cloud" again and finds
  // items 1 and 2. The access is not authenticated, yet the strict mode does not stop a search.
  ASSERT_FALSE(vault.SearchProtected(Context::Background(), Access("metadata_search"), "acme\u0085cloud", &found));
  EXPECT_EQ(found.size(), 2u) << "strict items are searched without authentication";
}

struct ReadOutcome {
  Error err;
  ProtectedSecret secret;
};

ReadOutcome Reveal(ProtectedVault& vault, const std::string& id, const ProtectedAccessContext& access) {
  ReadOutcome out;
  out.err = vault.RevealProtected(Context::Background(), access, id, &out.secret);
  return out;
}
ReadOutcome Copy(ProtectedVault& vault, const std::string& id, const ProtectedAccessContext& access) {
  ReadOutcome out;
  out.err = vault.CopyProtected(Context::Background(), access, id, &out.secret);
  return out;
}

// Each switch is turned on alone and both purposes are tried, so a switch that also affected the
// other purpose would show. The first two reads come without authentication.
TEST(ProtectedRead, SettingsSwitchesGateOnlyTheirOwnPurpose) {
  struct Case {
    const char* name;
    bool reveal_switch, copy_switch;
    bool reveal_needs_auth, copy_needs_auth;
  } cases[] = {
      {"reveal switch", true, false, true, false},
      {"copy switch", false, true, false, true},
      {"neither", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case lets the event count below start at zero.
    VaultDir v;
    protectedVaultState s = StateWithItems(1);
    s.settings->require_authentication_reveal = c.reveal_switch;
    s.settings->require_authentication_copy = c.copy_switch;
    ProtectedVault& vault = v.OpenWith(s);
    const std::string id = NumberedID(0);
    ReadOutcome reveal = Reveal(vault, id, Access("reveal"));
    ReadOutcome copy = Copy(vault, id, Access("copy"));
    EXPECT_EQ(reveal.err.Is(kErrProtectedAuthRequired), c.reveal_needs_auth) << reveal.err.Text();
    EXPECT_EQ(copy.err.Is(kErrProtectedAuthRequired), c.copy_needs_auth) << copy.err.Text();
    // The secret is empty exactly when the reveal was refused, so the error and the output have to
    // agree.
    EXPECT_EQ(reveal.secret.secret.empty(), c.reveal_needs_auth);
    auto events = v.Events();
    // A refused read is logged just like a successful one, which gives two events in the order of
    // the calls.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].result, c.reveal_needs_auth ? "authentication_required" : "revealed");
    EXPECT_EQ(events[1].result, c.copy_needs_auth ? "authentication_required" : "copied");
    // The retry after authentication.
    ReadOutcome again = Reveal(vault, id, Access("reveal", true));
    // With authentication the same reveal succeeds whatever the switches say. The result carries
    // the id and the stored secret, and one more event is added.
    ASSERT_FALSE(again.err) << again.err.Text();
    EXPECT_EQ(again.secret.item_id, id);
    EXPECT_EQ(again.secret.secret, "numbered-secret-0");
    EXPECT_EQ(v.Events().back().result, "revealed");
  }
}

// The id's form is checked first, then the access, then whether the item exists, and only then the
// policy. Each of the refusals here happens before an event is made, so the file must stay as it
// was.
TEST(ProtectedRead, IdsAndAccessAreCheckedInOrder) {
  VaultDir v;
  ProtectedVault& vault = v.OpenWith(StateWithItems(1));
  const std::string id = NumberedID(0);
  std::string upper = id;
  upper.back() = 'A';
  upper[12] = 'B';
  // A valid id is "protected-" and 32 characters, 42 in all. The samples are a capital digit, one
  // character too few, one too many, letters outside the hexadecimal range, nothing at all, and a
  // capitalised prefix.
  const std::vector<std::string> malformed = {
      "protected-0000000000000000000000000000000A", id.substr(0, 41), id + "0",
      "protected-zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "", "PROTECTED-" + id.substr(10)};
  // The askers range from a permitted one to an empty context. All must get the same "not found"
  // for a malformed id, which shows that the form is judged before the asker.
  const std::vector<ProtectedAccessContext> askers = {Access("reveal"), ActorAccess("model", "reveal"),
                                                      ActorAccess("tool", "reveal"), ProtectedAccessContext{}};
  const std::string before = v.FileBytes();
  for (const std::string& bad : malformed) {
    for (const auto& asker : askers) {
      EXPECT_TRUE(Reveal(vault, bad, asker).err.Is(kErrProtectedItemNotFound)) << bad;
      EXPECT_TRUE(vault.DeleteProtected(Context::Background(), asker, bad).Is(kErrProtectedItemNotFound)) << bad;
    }
  }
  // A well-formed id without an item gives the same error as a malformed one, even to the
  // permitted user.
  EXPECT_TRUE(Reveal(vault, NumberedID(9), Access("reveal")).err.Is(kErrProtectedItemNotFound));
  EXPECT_TRUE(Reveal(vault, id, Access("copy")).err.Is(kErrProtectedAccessDenied)) << "the purpose must match";
  ProtectedSecret secret;
  auto model_use = knowledge::testing::ChangedAccess(Access("reveal"), [](ProtectedAccessContextFields& f) {
    f.purpose = "model_use";
  });
  // Called directly, because RevealProtected and CopyProtected fix the purpose. Purpose and
  // context agree on "model_use" here, so the refusal comes from the rule that only "reveal" and
  // "copy" may read a secret.
  EXPECT_TRUE(vault.readProtectedSecret(Context::Background(), id, "model_use", "revealed", model_use, &secret)
                  .Is(kErrProtectedAccessDenied));
  EXPECT_TRUE(Reveal(vault, id, Unauthoritative("reveal")).err.Is(kErrProtectedAccessDenied));
  // Covers all the calls above, including those refused for their access, which end before the
  // vault is locked or read.
  EXPECT_EQ(v.FileBytes(), before);
}

// Every asker but the trusted local user passes the host test and is refused by the
// policy, leaving exactly one event.
TEST(ProtectedReadAttack, OtherActorsAreDeniedWithOneEventEach) {
  for (const std::string actor : {"model", "tool", "plugin", "renderer", "imported_content", "remote_peer",
                                  "trusted_local_user_without_intent"}) {
    SCOPED_TRACE(actor);
    VaultDir v;
    ProtectedVault& vault = v.OpenWith(StateWithItems(1));
    const std::string id = NumberedID(0);
    auto as = [&](std::string_view purpose) {
      return actor == "trusted_local_user_without_intent" ? Unauthoritative(purpose) : ActorAccess(actor, purpose);
    };
    // An actor the vault does not know is stopped by the host check, ahead of the policy, and
    // therefore leaves no event.
    if (!knownProtectedActor(actor) && actor != "trusted_local_user_without_intent") {
      EXPECT_TRUE(Reveal(vault, id, as("reveal")).err.Is(kErrProtectedAccessDenied));
      EXPECT_TRUE(v.Events().empty());
      continue;
    }
    // The user without intent is also stopped by the host check, so the expected event count stays
    // at zero for that round. The name in the list is only a label for it.
    const bool host_refuses = actor == "trusted_local_user_without_intent";
    size_t events = 0;
    ProtectedItem item;
    Error save = vault.SaveProtected(Context::Background(), as("save"), testing::Request("sk-actor-secret"), &item);
    EXPECT_TRUE(save.Is(kErrProtectedAccessDenied)) << save.Text();
    // The expected total is raised inside the comparison: by one for an actor that reaches the
    // policy, by nothing when the host check refuses. Four calls thus end at four events or at
    // none.
    EXPECT_EQ(v.Events().size(), events += host_refuses ? 0 : 1);
    ReadOutcome reveal = Reveal(vault, id, as("reveal"));
    EXPECT_TRUE(reveal.err.Is(kErrProtectedAccessDenied));
    EXPECT_TRUE(reveal.secret.secret.empty());
    EXPECT_EQ(v.Events().size(), events += host_refuses ? 0 : 1);
    EXPECT_TRUE(Copy(vault, id, as("copy")).err.Is(kErrProtectedAccessDenied));
    EXPECT_EQ(v.Events().size(), events += host_refuses ? 0 : 1);
    EXPECT_TRUE(vault.DeleteProtected(Context::Background(), as("delete"), id).Is(kErrProtectedAccessDenied));
    EXPECT_EQ(v.Events().size(), events += host_refuses ? 0 : 1);
    // Empty for the user without intent, whose round has no events to check.
    for (const auto& e : v.Events()) {
      EXPECT_EQ(e.actor, actor);
      EXPECT_EQ(e.decision, "denied");
      EXPECT_EQ(e.result, "denied");
    }
    // Neither the refused save nor the refused delete may change the number of items.
    EXPECT_EQ(v.State().items->size(), 1u);
  }
}

TEST(ProtectedDelete, WithTheIndexOffOnlyTheItemGoes) {
  VaultDir v;
  protectedVaultState s = StateWithItems(3);
  s.settings->epoch = 4;
  // The items' policies carry the epoch of the settings, so an epoch that changed by mistake would
  // show in either place.
  for (auto& [id, r] : *s.items) r.item.policy.epoch = 4;
  // Names no item, only a category, so it does not depend on the deleted item and has to survive.
  ProtectedScopedGrant category_grant{.id = "grant-0000000000000000000000000000000c",
                                      .item_id = "",
                                      .category = "password",
                                      .project_id = "proj-1",
                                      .provider = "acme",
                                      .model = "m",
                                      .purpose = "send",
                                      .max_bytes = 10,
                                      .expires_at = At(99999),
                                      .epoch = 4,
                                      .session_id = ""};
  // The same grant tied to the item that is deleted. Since it differs only in its id and item id,
  // the item id must be what removes it.
  ProtectedScopedGrant item_grant = category_grant;
  item_grant.id = "grant-0000000000000000000000000000000d";
  item_grant.item_id = NumberedID(1);
  s.settings->grants = std::vector<ProtectedScopedGrant>{category_grant, item_grant};
  ProtectedVault& vault = v.OpenWith(s);
  const std::string index = v.dir() + "/" + std::string(kProtectedIndexName);
  // The content is arbitrary; it only has to be the same afterwards, because a delete with the
  // index off leaves the index file alone.
  fileutil::testing::WriteFileOrDie(index, "not touched", 0600);

  ASSERT_FALSE(vault.DeleteProtected(Context::Background(), Access("delete"), NumberedID(1)));
  const protectedVaultState state = v.State();
  EXPECT_EQ(state.items->size(), 2u);
  EXPECT_FALSE(state.items->contains(NumberedID(1)));
  // Without an index there is nothing to invalidate, so the epoch stays at 4 and the remaining
  // grant still fits the items.
  EXPECT_EQ(state.settings->epoch, 4u);
  ASSERT_EQ(state.settings->Grants().size(), 1u) << "the grant of the item goes, the category grant stays";
  EXPECT_EQ(state.settings->Grants()[0].id, category_grant.id);
  for (const auto& [id, r] : *state.items) EXPECT_EQ(r.item.policy.epoch, 4);
  // One event for the deletion and one for the revoked grant. The order is fixed: the deletion
  // first, then the "policy_change" that names the grant.
  ASSERT_EQ(state.access_events->size(), 2u);
  EXPECT_EQ((*state.access_events)[0].result, "deleted");
  EXPECT_EQ((*state.access_events)[0].operation, "delete");
  EXPECT_EQ((*state.access_events)[1].operation, "policy_change");
  EXPECT_EQ((*state.access_events)[1].grant_id, item_grant.id);
  EXPECT_EQ((*state.access_events)[1].result, "grant_revoked");
  EXPECT_EQ(fileutil::testing::ReadFileOrDie(index), "not touched");
  // The item is gone, so the lookup fails before an event is made and the count stays at two.
  EXPECT_TRUE(vault.DeleteProtected(Context::Background(), Access("delete"), NumberedID(1))
                  .Is(kErrProtectedItemNotFound));
  EXPECT_EQ(v.Events().size(), 2u) << "the second delete records nothing";
}

// The index covers all items, so whichever item a test deletes had its place in it.
protectedVaultState IndexedState(uint64_t epoch) {
  protectedVaultState s = StateWithItems(3);
  s.settings->epoch = epoch;
  s.settings->index.enabled = true;
  s.settings->index.scope.all_items = true;
  return s;
}

TEST(ProtectedDelete, WithTheIndexOnTheEpochAdvancesAndTheIndexGoes) {
  // The index file may be missing even though the settings say the index is on; the delete must
  // succeed either way.
  for (const bool index_file : {true, false}) {
    SCOPED_TRACE(index_file ? "index file present" : "index file missing");
    VaultDir v;
    protectedVaultState s = IndexedState(4);
    s.settings->grants = std::vector<ProtectedScopedGrant>{};
    ProtectedVault& vault = v.OpenWith(s);
    const std::string index = v.dir() + "/" + std::string(kProtectedIndexName);
    if (index_file) fileutil::testing::WriteFileOrDie(index, "sealed index", 0600);
    ASSERT_FALSE(vault.DeleteProtected(Context::Background(), Access("delete"), NumberedID(0)));
    const protectedVaultState state = v.State();
    EXPECT_EQ(state.items->size(), 2u);
    // One advance, from 4 to 5. The settings and each remaining item move together, since a grant
    // is matched against the epoch in the item's policy.
    EXPECT_EQ(state.settings->epoch, 5u);
    EXPECT_FALSE(state.settings->index.enabled);
    EXPECT_TRUE(state.settings->Grants().empty());
    for (const auto& [id, r] : *state.items) {
      EXPECT_EQ(r.item.policy.epoch, 5);
      // The new epoch is not an edit by the user, so updated_at keeps its value; search orders by
      // time, and the remaining items keep their places.
      EXPECT_EQ(r.item.updated_at, s.items->at(id).item.updated_at);
    }
    EXPECT_FALSE(std::filesystem::exists(index));
  }
}

// One more step from the largest uint64_t would wrap to zero, so the advance is refused. That
// happens before the write, and the item, already erased from the loaded state, is still in the
// file.
TEST(ProtectedDelete, AtTheLargestEpochWithTheIndexOnTheItemStays) {
  VaultDir v;
  ProtectedVault& vault = v.OpenWith(IndexedState(std::numeric_limits<uint64_t>::max()));
  const std::string before = v.FileBytes();
  EXPECT_EQ(vault.DeleteProtected(Context::Background(), Access("delete"), NumberedID(0)).Text(),
            "protected vault capacity limit reached");
  // Equal bytes show more than a kept item: no event was stored for the failed delete either.
  EXPECT_EQ(v.FileBytes(), before);
}

TEST(ProtectedDelete, StrictItemNeedsAuthenticationAndStays) {
  VaultDir v;
  protectedVaultState s = StateWithItems(1);
  // Only the item is made strict and the settings stay as they are, so the refusal has to come
  // from the item's own policy.
  s.items->begin()->second.item.policy.local_mode = "strict";
  ProtectedVault& vault = v.OpenWith(s);
  EXPECT_TRUE(vault.DeleteProtected(Context::Background(), Access("delete"), NumberedID(0)).Is(kErrProtectedAuthRequired));
  EXPECT_EQ(v.State().items->size(), 1u);
  // The refused delete is stored as an event, and the item count above shows that the write kept
  // the item.
  EXPECT_EQ(v.Events().back().result, "authentication_required");
  // The same call with authentication removes the item, so the first refusal depended on nothing
  // else.
  EXPECT_FALSE(vault.DeleteProtected(Context::Background(), Access("delete", true), NumberedID(0)));
  EXPECT_TRUE(v.State().items->empty());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
