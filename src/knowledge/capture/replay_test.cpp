/*
 * Captures a request, sends it again under the same operation id, and checks that the second call
 * either returns the first result marked as a duplicate or is refused with an exact message. Small
 * builders fix the operation id and the content, so a case changes one field of a copy and that
 * field alone explains the refusal. The scenarios run in a fresh CaptureWorld, with a vault
 * attached where secrets are involved. Store sequence and vault item count are taken after the
 * first commit and compared after the replay. The compiled case finally purges part of what the
 * first capture wrote, to show that a replay needs those records.
 */
#include "knowledge/capture/replay.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "knowledge/capture/capture_test_world.h"
#include "knowledge/ids.h"
#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::capture {
namespace {

using testing::CaptureWorld;
using testing::FileRequest;
using testing::kWorldOtherSecret;
using testing::kWorldSecret;

// Unwraps a capture that has to succeed. A failure is recorded without ending the test, and an
// empty CaptureResult is returned so that the caller never dereferences a missing value.
CaptureResult ReplayMust(Result<CaptureResult> got) {
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got ? std::move(*got) : CaptureResult{};
}

// Two calls that leave out op share one operation id on purpose: that is what makes the second
// capture a replay of the first.
CaptureRequest ReplayFile(std::string content, std::string op = "op-replay-1") {
  CaptureRequest r = FileRequest(std::move(content), "Runbook");
  r.location = "/docs/runbook.md";
  r.operation_id = std::move(op);
  return r;
}

// The message ids are fixed, so a copy with one id changed differs from the first request in
// nothing else.
CaptureRequest ReplayConversation() {
  CaptureRequest r;
  r.source_type = "conversation";
  r.title = "Chat";
  r.session_path = "/sessions/c.jsonl";
  r.operation_id = "op-replay-chat";
  r.messages = {{"m1", "user", "How do we roll back?"}, {"m2", "assistant", "Revert the tag."}};
  return r;
}

// Commits straight to the store, past the capture code, so that an operation id can be taken by a
// commit no capture would have written. The ASSERT returns from this helper only; the calling test
// goes on.
void ReplayCommitRaw(CaptureWorld& w, std::string op, std::vector<Mutation> mutations) {
  CommitRequest req;
  req.operation_id = std::move(op);
  req.reason = "not a capture";
  req.mutations = std::move(mutations);
  auto got = w.store().Commit(Context::Background(), req);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
}

// One row per way a reused operation id is refused, each reached by a real earlier
// commit and a changed request.
TEST(CaptureReplay, AReusedOperationIdNamesTheFirstDifference) {
  const std::string secret_text = "token " + kWorldSecret + " for deploys";
  struct Case {
    const char* name;
    bool protect;
    std::function<void(CaptureWorld&)> before;  // the earlier commit
    CaptureRequest request;                     // the changed request
    std::string want;
  };
  // The request is captured by value because the returned function runs later, in the loop over
  // the cases, when this call's parameter is gone.
  auto capture_first = [](CaptureRequest r, bool protect) {
    return [r, protect](CaptureWorld& w) { ReplayMust(protect ? w.CaptureProtected(r) : w.Capture(r)); };
  };
  CaptureRequest base = ReplayFile("Step one. Step two.");
  CaptureRequest compiled = base;
  compiled.compile_literal = true;
  CaptureRequest retitled = base;
  retitled.title = "Another title";
  CaptureRequest recovered = base;
  recovered.coverage = {3, 3, 0, {}};
  CaptureRequest protected_base = ReplayFile(secret_text, "op-replay-secret");
  CaptureRequest protected_compiled = protected_base;
  protected_compiled.compile_literal = true;
  // Keeps the secret and changes a word around it, while other_secret below keeps the words and
  // changes the secret. The two must be refused for different reasons: content for this one,
  // protected content for the other.
  CaptureRequest other_content = ReplayFile("other " + kWorldSecret + " for deploys", "op-replay-secret");
  CaptureRequest other_selection = protected_base;
  other_selection.selection = "for deploys";
  CaptureRequest other_secret = ReplayFile("token " + kWorldOtherSecret + " for deploys", "op-replay-secret");
  CaptureRequest renamed_message = ReplayConversation();
  renamed_message.messages[1].message_id = "m2-renamed";
  // Switching compilation on appears twice because the two kinds of capture answer differently: a
  // plain one only says that the request does not match, a protected one names the compilation
  // mode.
  const std::vector<Case> cases = {
      {"manifest unreadable", false,
       [&](CaptureWorld& w) {
         // In a fresh world this capture is commit 1, hence the directory name. The request is
         // then repeated unchanged, so only the cut-off manifest can cause the refusal.
         ReplayMust(w.Capture(base));
         fileutil::testing::WriteFileOrDie(w.root() + "/commits/00000000000000000001/manifest.json", "{",
                                           0600);
       },
       base, "knowledge operation has no verifiable capture manifest"},
      {"a commit without a snapshot", false,
       [&](CaptureWorld& w) {
         // One source and nothing else: the operation id is found, but its commit lacks the
         // snapshot that a capture result needs.
         ReplayCommitRaw(
             w, base.operation_id,
             {NewUpsert("source", "source-raw", knowledge::testing::WorldSource("source-raw")).value()});
       },
       base, "knowledge operation has an incomplete capture manifest"},
      {"a commit of two sources", false,
       [&](CaptureWorld& w) {
         // With two sources in one commit, a replay cannot tell which of them the capture result
         // should name.
         ReplayCommitRaw(
             w, base.operation_id,
             {NewUpsert("source", "source-a", knowledge::testing::WorldSource("source-a")).value(),
              NewUpsert("source", "source-b", knowledge::testing::WorldSource("source-b")).value()});
       },
       base, "knowledge operation has an ambiguous capture manifest"},
      {"compile switched on", false, capture_first(base, false), compiled,
       "knowledge operation does not match this capture request"},
      {"another title", false, capture_first(base, false), retitled,
       "knowledge operation was already used for different capture metadata"},
      {"other coverage", false, capture_first(base, false), recovered,
       "knowledge operation was already used for different source processing metadata"},
      {"renamed message", false, capture_first(ReplayConversation(), false), renamed_message,
       "knowledge operation was already used for different message metadata"},
      {"protected: compile switched on", true, capture_first(protected_base, true), protected_compiled,
       "knowledge operation was already used for a different compilation mode"},
      {"protected: other content", true, capture_first(protected_base, true), other_content,
       "knowledge operation was already used for different content"},
      {"protected: other selection", true, capture_first(protected_base, true), other_selection,
       "knowledge operation was already used for a different selection"},
      {"protected: other secret bytes", true, capture_first(protected_base, true), other_secret,
       "knowledge operation has different protected content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureWorld w;
    auto vault = w.AttachVault();
    c.before(w);
    // Both counts are read after the earlier commit, so they measure the replay alone.
    const uint64_t sequence = w.store().Status().sequence;
    const size_t items = vault->ItemCount();
    auto got = c.protect ? w.CaptureProtected(c.request) : w.Capture(c.request);
    // An accepted replay ends the whole test here, since there would be no error to read below;
    // the later rows then do not run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(w.store().Status().sequence, sequence) << "a refused replay writes nothing";
    EXPECT_EQ(vault->ItemCount(), items) << "nor saves anything";
  }
}

TEST(CaptureReplay, AProtectedReplayGivesTheFirstResultAndKeepsTheVaultsOtherErrors) {
  CaptureWorld w;
  auto vault = w.AttachVault();
  CaptureRequest r = ReplayFile("token " + kWorldSecret + " for deploys", "op-replay-secret");
  r.selection = "for deploys";
  CaptureResult first = ReplayMust(w.CaptureProtected(r));
  CaptureResult again = ReplayMust(w.CaptureProtected(r));
  // The request is identical both times, so the second answer is rebuilt from the first commit:
  // flagged as a duplicate, with the same item and evidence ids.
  EXPECT_TRUE(again.commit.duplicate);
  EXPECT_EQ(again.protected_item_ids, first.protected_item_ids);
  EXPECT_EQ(again.evidence_id, first.evidence_id);
  EXPECT_EQ(vault->ItemCount(), 1u) << "a replay saves nothing";
  // One comparison after two captures: the first saved its secret without comparing, and only the
  // replay checked the given bytes against the vault.
  EXPECT_EQ(vault->CompareCalls(), 1);

  // The vault's failure must not be reported as a content mismatch. The replay adds its own prefix
  // to the text, yet Is still finds the wrapped sentinel.
  vault->FailCompare(kErrProtectedAuthRequired);
  auto refused = w.CaptureProtected(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "protected capture replay verification failed: protected knowledge authentication is required");
  EXPECT_TRUE(refused.error().Is(kErrProtectedAuthRequired));

  // The placeholders must name exactly the items the replay was given.
  auto done = w.store().OperationResult(r.operation_id);
  ASSERT_TRUE(done.has_value());
  // replayCaptureResult is called directly here with the stored redacted text and the first
  // result's ids. Only the list of protected items is wrong, so the error can come from nothing
  // else.
  CaptureRequest redacted = r;
  auto snap = w.Get<Snapshot>("snapshot", first.snapshot_id);
  redacted.content = snap.content;
  redacted.selection = "for deploys";
  auto wrong = replayCaptureResult(w.service(), *done, redacted, "for deploys", first.source_id,
                                   first.snapshot_id, first.evidence_id, "",
                                   std::vector<std::string>{"protected-" + std::string(32, 'a')});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "knowledge operation has different protected references");
}

TEST(CaptureReplay, ACompiledReplaySortsClaimsAndNeedsItsRevision) {
  CaptureWorld w;
  // A stored item of the same title and another body: the capture's commit also
  // updates it, and the replay still finds the capture's own item first.
  CaptureRequest older = FileRequest("Retention is thirty days.", "Retention");
  older.location = "/old.md";
  older.compile_literal = true;
  ReplayMust(w.Capture(older));
  CaptureRequest r = FileRequest("Zebra rule holds. Alpha rule holds. Middle rule holds.", "Retention");
  r.location = "/policy.md";
  r.operation_id = "op-replay-compile";
  r.compile_literal = true;
  CaptureResult first = ReplayMust(w.Capture(r));
  EXPECT_GE(first.conflict_count, 1);
  int items = 0;
  // The comparison adds 1 for each match. Two are expected: the capture's own item and the older
  // one updated in the same commit.
  for (const auto& m : w.LastManifest().mutations) items += m.type == "knowledge_item";
  EXPECT_EQ(items, 2);
  CaptureResult again = ReplayMust(w.Capture(r));
  EXPECT_TRUE(again.commit.duplicate);
  EXPECT_EQ(again.knowledge_id, first.knowledge_id);
  EXPECT_EQ(again.wiki_page_id, first.wiki_page_id);
  EXPECT_EQ(again.revision_id, first.revision_id);
  EXPECT_EQ(again.derivation_id, first.derivation_id);
  // The first result had at least one conflict, but a replay reports zero, so the count is
  // meaningful only on the first result.
  EXPECT_EQ(again.conflict_count, 0);
  // The first result lists claims in its own order and the replay in sorted order, so a sorted
  // copy is compared.
  std::vector<std::string> sorted = first.claim_ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(again.claim_ids, sorted);

  // The store keeps no page without its revision: drop the compiled projection whole.
  CommitRequest req;
  req.reason = "drop the compiled projection";
  for (std::string type : {"wiki_page", "wiki_revision", "claim", "relation", "claim_conflict"}) {
    auto pointers = w.store().ListPointers(std::vector<std::string>{type});
    ASSERT_TRUE(pointers.has_value());
    // The purges of all five types are gathered into one request, so that page and revision leave
    // the store in the same commit.
    for (const ObjectPointer& p : *pointers) req.mutations.push_back(NewPurge(type, p.id).value());
  }
  auto dropped = w.store().Commit(Context::Background(), req);
  ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
  // Sources, snapshots and knowledge items are not among the purged types, so the replay still
  // finds the capture itself and stops at the missing projection.
  auto refused = w.Capture(r);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "knowledge operation has an incomplete compiled projection");
}

}  // namespace
}  // namespace kestrune::knowledge::capture
