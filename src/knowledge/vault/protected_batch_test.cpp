/*
 * Runs capture batches against vaults in directories of their own and judges them by what can be
 * read back from disk, either the decoded state or the raw file bytes. Most tests save a batch
 * through the shared helper, let something happen to the vault or to the batch, and then compare
 * or roll back. Activity in between comes from ordinary vault calls or from a changed state
 * planted in the file, which the vault must notice on its next read. Refusals are checked by their
 * error and by unchanged file bytes. The last test calls the audit functions directly with tiny
 * caps, so the counts can be followed by hand.
 */
#include <gtest/gtest.h>

#include <memory>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_items.h"
#include "knowledge/vault/protected_items_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::Access;
using testing::ActorAccess;
using testing::NumberedID;
using testing::PlantVaultState;
using testing::Request;
using testing::StateWithItems;
using testing::VaultDir;

// Secret and service both carry the index, so items stored in the wrong order or with swapped
// secrets show up.
std::vector<SaveProtectedRequest> Requests(int n) {
  std::vector<SaveProtectedRequest> out;
  for (int i = 0; i < n; ++i) out.push_back(Request("sk-batch-secret-" + std::to_string(i), "svc " + std::to_string(i)));
  return out;
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. After a failed save
// the test goes on with whatever batch came back.
protectedCaptureBatch SaveBatch(ProtectedVault& vault, const std::vector<SaveProtectedRequest>& requests) {
  protectedCaptureBatch batch;
  Error err = vault.saveProtectedCaptureBatch(Context::Background(), requests, Access("save", true), &batch);
  EXPECT_FALSE(err) << err.Text();
  return batch;
}

Error Rollback(ProtectedVault& vault, const protectedCaptureBatch& batch) {
  return vault.rollbackProtectedCaptureBatch(Context::Background(), Access("save", true), batch);
}

// Three operations of someone else, each leaving one event.
void ThreeLaterEvents(ProtectedVault& vault) {
  // A failed ASSERT here ends only this helper, not the test that called it.
  for (int i = 0; i < 3; ++i) {
    ProtectedItem item;
    ASSERT_FALSE(vault.SaveProtected(Context::Background(), Access("save"),
                                     Request("sk-later-" + std::to_string(i)), &item));
  }
}

// The epoch is left to the caller, who takes it from the settings the grant is planted in.
ProtectedScopedGrant GrantFor(const std::string& item_id, uint64_t epoch) {
  return {.id = "grant-00000000000000000000000000000001",
          .item_id = item_id,
          .category = "api_key",
          .project_id = "proj-1",
          .provider = "acme",
          .model = "m-large",
          .purpose = "send",
          .max_bytes = 4096,
          .expires_at = Time::Unix(1900000000),
          .epoch = epoch,
          .session_id = ""};
}

TEST(ProtectedBatch, SavesEveryRequestInOrderWithOneEventEach) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  const auto requests = Requests(3);
  protectedCaptureBatch batch = SaveBatch(vault, requests);
  ASSERT_EQ(batch.IDs().size(), 3u);
  const protectedVaultState state = v.State();
  for (size_t i = 0; i < 3; ++i) {
    const protectedVaultRecord& r = state.items->at(batch.IDs()[i]);
    EXPECT_EQ(r.item.service, requests[i].service);
    EXPECT_EQ(r.secret.secret, requests[i].secret);
    // The vault starts with an empty log, so event i must belong to item i.
    EXPECT_EQ((*state.access_events)[i].item_id, batch.IDs()[i]);
    EXPECT_EQ((*state.access_events)[i].result, "saved");
    EXPECT_EQ((*state.access_events)[i].operation, "capture");
  }
  // Rules out an extra event for the batch as a whole.
  EXPECT_EQ(state.access_events->size(), 3u);
}

// Each case gets a fresh vault with its own starting state, so one refusal cannot affect the next.
TEST(ProtectedBatch, RefusalsWriteAndRecordNothing) {
  struct Case {
    const char* name;
    protectedVaultState state;
    std::vector<SaveProtectedRequest> requests;
    ProtectedAccessContext access;
    std::string want;
  };
  std::vector<SaveProtectedRequest> invalid = Requests(1);
  invalid[0].category = "not-a-category";
  std::vector<SaveProtectedRequest> second_strict = Requests(2);
  // Only the second request is strict. The first has passed the policy by the time the second is
  // refused, and still nothing of it may be stored.
  second_strict[1].policy.local_mode = "strict";
  std::vector<Case> cases;
  cases.push_back({"no request", StateWithItems(0), {}, Access("save", true), "protected knowledge access denied"});
  // Both the access and the request are wrong here, and the expected error is the one for access,
  // which fixes the order of the two checks.
  cases.push_back({"the actor tool, before its invalid request is looked at", StateWithItems(0), invalid,
                   ActorAccess("tool", "save"), "protected knowledge access denied"});
  cases.push_back({"an invalid request", StateWithItems(0), invalid, Access("save", true),
                   "invalid protected knowledge request"});
  // 4094 and 3 make 4097, past the limit. The batch is refused whole, not filled up to the limit.
  cases.push_back({"three into 4094 items", StateWithItems(4094), Requests(3), Access("save", true),
                   "protected vault capacity limit reached"});
  // This access leaves out the second argument that the other save cases pass as true, and the
  // strict item then asks for authentication.
  cases.push_back({"the second item refused by the policy", StateWithItems(0), second_strict, Access("save"),
                   "protected knowledge authentication is required"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultDir v;
    ProtectedVault& vault = v.OpenWith(c.state);
    const std::string before = v.FileBytes();
    protectedCaptureBatch batch;
    Error err = vault.saveProtectedCaptureBatch(Context::Background(), c.requests, c.access, &batch);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(batch.ItemCount(), 0u);
    // Raw bytes also reveal a rewrite that would decode to the same state.
    EXPECT_EQ(v.FileBytes(), before);
  }
}

TEST(ProtectedBatch, ComparisonFindsOnlyTheSameBytesAndWritesNothing) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  const auto requests = Requests(2);
  protectedCaptureBatch batch = SaveBatch(vault, requests);
  const std::string before = v.FileBytes();
  const std::vector<std::string> ids = batch.IDs();
  std::vector<std::string> secrets = {requests[0].secret, requests[1].secret};
  auto compare = [&](const std::vector<std::string>& i, const std::vector<std::string>& s) {
    return vault.compareProtectedCaptureBatch(Context::Background(), i, s, Access("save", true));
  };
  EXPECT_FALSE(compare(ids, secrets));
  std::vector<std::string> first_byte = secrets, last_byte = secrets, longer = secrets;
  // One flipped bit at either end, and in the second secret, so the comparison has to get past a
  // matching first item and cover the whole length.
  first_byte[1][0] ^= 1;
  last_byte[1].back() ^= 1;
  // The stored secret is a prefix of this one, so only the length tells them apart.
  longer[0] += "x";
  EXPECT_EQ(compare(ids, first_byte).Text(), "invalid protected knowledge request");
  EXPECT_EQ(compare(ids, last_byte).Text(), "invalid protected knowledge request");
  EXPECT_EQ(compare(ids, longer).Text(), "invalid protected knowledge request");
  // A well-formed id that is not stored and, on the next line, a malformed one both get the same
  // answer as a wrong secret.
  EXPECT_EQ(compare({ids[0], NumberedID(7)}, secrets).Text(), "invalid protected knowledge request");
  EXPECT_EQ(compare({ids[0], "protected-ABC"}, secrets).Text(), "invalid protected knowledge request");
  // Two ids with one secret, like no ids at all, is refused as an access error before the vault is
  // read.
  EXPECT_EQ(compare(ids, {secrets[0]}).Text(), "protected knowledge access denied");
  EXPECT_EQ(compare({}, {}).Text(), "protected knowledge access denied");
  EXPECT_EQ(vault.compareProtectedCaptureBatch(Context::Background(), ids, secrets, ActorAccess("tool", "save")).Text(),
            "protected knowledge access denied");
  EXPECT_EQ(v.FileBytes(), before);
}

TEST(ProtectedBatch, RollbackRemovesTheBatchAndKeepsLaterEventsInOrder) {
  VaultDir v;
  protectedVaultState start = StateWithItems(1);
  // One event from before the batch, which the rollback must leave at the front of the log.
  start.access_events->push_back(
      protectedAccessEvent(Access("save"), "capture", NumberedID(0), protectedAllow("x"), "saved", Time::Unix(1767000001)));
  start.omitted_access_events = 0;
  ProtectedVault& vault = v.OpenWith(start);
  protectedCaptureBatch batch = SaveBatch(vault, Requests(3));
  ThreeLaterEvents(vault);
  const auto later = v.Events();
  // 1 event from before, 3 of the batch and 3 later ones, so the later ones sit at indexes 4 to 6.
  ASSERT_EQ(later.size(), 7u);
  ASSERT_FALSE(Rollback(vault, batch));
  const protectedVaultState state = v.State();
  for (const std::string& id : batch.IDs()) EXPECT_FALSE(state.items->contains(id));
  // The item from the start and the 3 saved later; the batch's 3 are gone.
  EXPECT_EQ(state.items->size(), 4u);
  ASSERT_EQ(state.access_events->size(), 4u);
  EXPECT_EQ((*state.access_events)[0], start.access_events->at(0));
  // The later events move up from indexes 4 to 6 into 1 to 3, directly behind the old event.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*state.access_events)[1 + i], later[4 + i]);
  EXPECT_EQ(state.omitted_access_events, 0u);
  // The items are already gone, so the second attempt stops at the check that each one is still
  // stored.
  EXPECT_EQ(Rollback(vault, batch).Text(), "protected vault could not be saved") << "a second rollback";
}

TEST(ProtectedBatch, RollbackAfterTheCapFilledKeepsOnlyTheLaterEvents) {
  VaultDir v;
  protectedVaultState start = StateWithItems(0);
  // A nonzero omitted count is only consistent with a full log, hence the 8192 events that follow.
  // The total before the batch is 8202.
  start.omitted_access_events = 10;
  for (int i = 0; i < 8192; ++i)
    start.access_events->push_back(protectedAccessEvent(Access("save"), "capture", NumberedID(i), protectedAllow("x"),
                                                        "saved", Time::Unix(1767000000 + i)));
  ProtectedVault& vault = v.OpenWith(start);
  protectedCaptureBatch batch = SaveBatch(vault, Requests(2));
  // Another process appends 8200 events after the batch: the cap is passed.
  protectedVaultState moved = v.State();
  const uint64_t before_total = 10 + 8192;
  std::vector<ProtectedAccessEvent> others;
  for (int i = 0; i < 8200; ++i)
    others.push_back(protectedAccessEvent(Access("audit_review"), "retrieve", NumberedID(100000 + i),
                                          protectedAllow("x"), "found", Time::Unix(1768000000 + i)));
  // The batch brought the total to 8204 and these bring it to 16404. Because 8200 is more than the
  // cap, no event of the batch or from before it is left in the log.
  appendAccessEventsLocked(moved, others);
  PlantVaultState(v.dir(), moved);
  ASSERT_FALSE(Rollback(vault, batch));
  const protectedVaultState state = v.State();
  ASSERT_EQ(state.access_events->size(), 8192u);
  // The first 8 of the 8200 later events were pushed out as well, so the log begins with
  // others[8].
  EXPECT_EQ(state.access_events->front(), others[8200 - 8192]);
  EXPECT_EQ(state.access_events->back(), others.back());
  // 8202 + 8200 - 8192 is 8210. The batch's 2 events count neither as kept nor as dropped.
  EXPECT_EQ(state.omitted_access_events, before_total + 8200 - 8192);
  EXPECT_TRUE(state.items->empty());
}

TEST(ProtectedBatch, RollbackRefusesWhenAnItemWentAndChangesNothing) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  protectedCaptureBatch batch = SaveBatch(vault, Requests(2));
  // Only the second item goes, so a rollback that removed items one by one and wrote as it went
  // would already have taken the first.
  ASSERT_FALSE(vault.DeleteProtected(Context::Background(), Access("delete"), batch.IDs()[1]));
  const std::string before = v.FileBytes();
  EXPECT_EQ(Rollback(vault, batch).Text(), "protected vault could not be saved");
  // The repeat shows that the first refusal left nothing behind that changes the next answer.
  EXPECT_EQ(Rollback(vault, batch).Text(), "protected vault could not be saved");
  EXPECT_EQ(v.FileBytes(), before);
}

TEST(ProtectedBatch, RollbackDropsAGrantMadeMeanwhileForItsItem) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  protectedCaptureBatch batch = SaveBatch(vault, Requests(2));
  protectedVaultState granted = v.State();
  // The grant is planted without an event, so the log still ends with the batch's own events and
  // the rollback counts no later ones.
  granted.settings->grants = std::vector<ProtectedScopedGrant>{GrantFor(batch.IDs()[0], granted.settings->epoch)};
  PlantVaultState(v.dir(), granted);
  ASSERT_FALSE(Rollback(vault, batch));
  const protectedVaultState state = v.State();
  EXPECT_TRUE(state.settings->Grants().empty());
  EXPECT_TRUE(state.items->empty());
  // The batch's 2 events are taken out and the log before it was empty, so the revocation is the
  // only event left.
  ASSERT_EQ(state.access_events->size(), 1u);
  const ProtectedAccessEvent& e = state.access_events->front();
  EXPECT_EQ(e.operation, "policy_change");
  EXPECT_EQ(e.item_id, batch.IDs()[0]);
  EXPECT_EQ(e.grant_id, "grant-00000000000000000000000000000001");
  EXPECT_EQ(e.result, "grant_revoked");
}

// A batch changed by whoever held it, or not this vault's, never rolls back.
TEST(ProtectedBatchAttack, ForgedBatchesAreRefusedAndChangeNothing) {
  VaultDir v;
  ProtectedVault& vault = v.Open();
  protectedCaptureBatch batch = SaveBatch(vault, Requests(2));
  // A reference into the record that batch owns, so batch has to stay unchanged while the cases
  // are built.
  const auto& record = dynamic_cast<const protectedCaptureBatchRecord&>(*batch.record);
  VaultDir other;
  protectedCaptureBatch foreign = SaveBatch(other.Open(), Requests(2));

  auto forged = [&](const std::function<void(protectedCaptureBatch&, protectedCaptureBatchRecord&)>& change) {
    // Copying a batch copies the pointer to its record, not the record. Each case therefore edits
    // a clone, and the original stays fit for the real rollback at the end.
    protectedCaptureBatch b = batch;
    auto r = std::make_shared<protectedCaptureBatchRecord>(record);
    change(b, *r);
    b.record = r;
    return b;
  };
  struct Case {
    const char* name;
    protectedCaptureBatch batch;
    Error want;
  };
  // Each case gets past the checks before the one it aims at. The altered result fails when events
  // are matched to items, and the changed before-log claims 5 dropped events while keeping none,
  // which no capped log can do.
  std::vector<Case> cases = {
      {"an event's result altered",
       forged([](auto&, auto& r) { r.events[1].result = "found"; }), kErrProtectedSaveFailed},
      {"an event's time altered in both logs",
       forged([](auto&, auto& r) {
         // With the time changed in both places the record agrees with itself and the replay
         // succeeds. Only the comparison with the vault's own log finds the difference.
         r.events[0].at = Time::Unix(1);
         r.audit_after.events[0].at = Time::Unix(1);
       }),
       kErrProtectedSaveFailed},
      {"the before-log shortened", forged([](auto&, auto& r) { r.audit_before.omitted = 5; }),
       kErrProtectedSaveFailed},
      {"an id repeated",
       forged([](auto& b, auto& r) {
         // The ids and the record are changed alike, so they still agree and only the check for
         // duplicates can refuse them.
         b.item_ids[1] = b.item_ids[0];
         r.items[1].id = r.items[0].id;
       }),
       kErrInvalidProtectedRequest},
      {"an id never saved",
       forged([](auto& b, auto& r) {
         // The id is replaced everywhere the record names it, which leaves the lookup in the vault
         // to find that no such item is stored.
         b.item_ids[1] = NumberedID(3);
         r.items[1].id = NumberedID(3);
         r.events[1].item_id = NumberedID(3);
         r.audit_after.events[1].item_id = NumberedID(3);
       }),
       kErrProtectedSaveFailed},
      {"ids that disagree with the record", forged([](auto& b, auto&) { std::swap(b.item_ids[0], b.item_ids[1]); }),
       kErrInvalidProtectedRequest},
      {"fewer ids than the record holds", forged([](auto& b, auto&) { b.item_ids.pop_back(); }), kErrInvalidProtectedRequest},
      {"another vault's batch", foreign, kErrProtectedSaveFailed},
  };
  // The ids remain, so the batch does not count as empty and is refused for its missing record
  // instead.
  protectedCaptureBatch bare = batch;
  bare.record.reset();
  cases.push_back({"the record dropped", bare, kErrInvalidProtectedRequest});
  const std::string before = v.FileBytes();
  for (const Case& c : cases) {
    Error err = Rollback(vault, c.batch);
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    EXPECT_EQ(v.FileBytes(), before) << c.name;
  }
  // A batch without ids is turned away with the access error, before its record is considered.
  EXPECT_TRUE(Rollback(vault, protectedCaptureBatch{}).Is(kErrProtectedAccessDenied));
  EXPECT_TRUE(vault.rollbackProtectedCaptureBatch(Context::Background(), ActorAccess("tool", "save"), batch)
                  .Is(kErrProtectedAccessDenied));
  EXPECT_EQ(v.FileBytes(), before);
  // Success here shows that the vault could still be rolled back all along, so the refusals above
  // came from the changes to the batches.
  EXPECT_FALSE(Rollback(vault, batch)) << "the real batch still rolls back";
}

TEST(ProtectedBatchAudit, LaterTailAndTotalsFollowTheCap) {
  // Id and time both follow i, so two events compare equal only when made from the same number.
  auto ev = [](int i) {
    return protectedAccessEvent(Access("save"), "capture", NumberedID(i), protectedAllow("x"), "saved",
                                Time::Unix(1767000000 + i));
  };
  protectedCaptureAuditState after{.omitted = 0, .events = {ev(0), ev(1), ev(2)}};
  EXPECT_EQ(protectedCaptureAuditTotal(after, 4), 3u);
  EXPECT_EQ(protectedCaptureAuditTotal(after, 2), std::nullopt) << "more kept than the cap";
  EXPECT_EQ(protectedCaptureAuditTotal({.omitted = 1, .events = {ev(0)}}, 4), std::nullopt) << "dropped below cap";
  EXPECT_EQ(protectedCaptureAuditTotal(after, 0), std::nullopt);
  // Two later events under a cap of 4: one of the old events was dropped.
  protectedCaptureAuditState current{.omitted = 1, .events = {ev(1), ev(2), ev(8), ev(9)}};
  // Of the 4 current events 2 are later ones, so the first 2 must equal the last 2 of after, ev(1)
  // and ev(2). They do, and the rest is the tail.
  auto tail = protectedAuditLaterAppendTail(after, current, 2, 4);
  ASSERT_TRUE(tail.has_value());
  EXPECT_TRUE(protectedAccessEventsEqual(*tail, {ev(8), ev(9)}));
  // The counts still fit after this change; only the comparison of the leading events can refuse
  // the log.
  current.events[0] = ev(5);  // rewritten, not appended
  EXPECT_FALSE(protectedAuditLaterAppendTail(after, current, 2, 4).has_value());
  EXPECT_FALSE(protectedAuditLaterAppendTail(after, current, 9, 0).has_value());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
