// The user's verdicts beside other writers on several threads (run under
// ThreadSanitizer too): one candidate accepted twice at once, a lifecycle beside a
// writer of the same item, and claim-conflict verdicts beside a deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "knowledge/govern/claim_verdicts.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/lifecycle.h"
#include "knowledge/govern/verdicts_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::VerdictWorld;

TEST(VerdictStress, TwoThreadsAcceptingOneCandidateGetOneAcceptance) {
  for (int round = 0; round < 8; ++round) {
    VerdictWorld w;
    KnowledgeItem proposed = knowledge::testing::WorldItem("item-new", {"src-a"}, {"ev-a"});
    Candidate c = knowledge::testing::ValidCandidate("candidate-race");
    c.workflow.clear();
    c.proposed_type = "knowledge_item";
    // The candidate carries the proposed item as an encoded payload, which accepting it turns into
    // a stored object.
    c.proposed_object.bytes = EncodePayload(proposed).value();
    w.Put("candidate", c);
    // Taken after the candidate is committed, so that only the acceptance counts.
    const uint64_t seq = w.sequence();
    std::atomic<int> ready{0};
    Result<Candidate> got[2] = {Fail(Error::New("not run")), Fail(Error::New("not run"))};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Both threads check in and spin until the other has arrived, so the two calls start as
        // close together as possible.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        got[i] = ResolveCandidate(Context::Background(), w.service(), "candidate-race", true);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(got[0]) << got[0].error().Text();
    ASSERT_TRUE(got[1]) << got[1].error().Text();
    // The later caller gets the accepted candidate and no error, and the sequence below shows that
    // it committed nothing.
    EXPECT_EQ(*got[0], *got[1]);
    EXPECT_EQ(w.Read<Candidate>("candidate", "candidate-race"), *got[0]);
    EXPECT_EQ(w.sequence(), seq + 1) << "one acceptance";
  }
}

TEST(VerdictStress, ALifecycleBesideAWriterOfTheSameItemLosesNeitherChange) {
  VerdictWorld w;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      // The writer's own read-modify-write, committed only on the item it read.
      KnowledgeItem item;
      auto stored = w.store().Get("knowledge_item", "item-a", &item);
      if (!stored) continue;
      item.tags.push_back(Sprintf("tag-%d", i));
      CommitRequest r;
      r.mutations.push_back(NewUpsert("knowledge_item", item.id, item).value());
      // The hash ties the commit to the version just read. If a lifecycle change lands in between,
      // the commit is refused instead of putting the old state back.
      r.preconditions.push_back(
          {.type = "knowledge_item", .id = "item-a", .expected_hash = stored->object_hash, .must_be_absent = false});
      // Stepping back makes the loop repeat the same tag: refused at 5, i becomes 4 and then 5
      // again, with a fresh read.
      if (!w.store().Commit(Context::Background(), r)) --i;  // read again
    }
    writing = false;
  });
  int verdicts = 0;
  while (writing.load() || verdicts < 2) {
    w.clock().Advance(std::chrono::microseconds(1));
    // The state follows the count of successful verdicts, so a refused one is tried again with the
    // same state.
    auto got = SetKnowledgeLifecycle(Context::Background(), w.service(), "item-a",
                                     verdicts % 2 == 0 ? "archived" : "active");
    if (got) ++verdicts;
    else EXPECT_EQ(got.error().Text(), "knowledge object precondition failed");
  }
  writer.join();
  KnowledgeItem item = w.Read<KnowledgeItem>("knowledge_item", "item-a");
  EXPECT_EQ(item.tags.size(), 2u + 20u) << "no tag the writer added was lost";
  // Verdicts count from zero, so after 3 of them the last was number 2, an even one, which
  // archives.
  EXPECT_EQ(item.lifecycle_state, verdicts % 2 == 1 ? "archived" : "active");
}

TEST(VerdictStress, ClaimVerdictsBesideADeletionRunOneAfterTheOther) {
  VerdictWorld w;
  Result<DeletionJob> job = Fail(Error::New("not run"));
  Result<ClaimConflict> verdict = Fail(Error::New("not run"));
  std::thread deleter([&] {
    // item-c is no party to conflict-1, so both calls have to succeed whichever goes first.
    job = StartDeletion(Context::Background(), w.service(), std::vector<std::string>{"item-c"});
  });
  std::thread judge([&] {
    ResolveClaimConflictRequest r;
    r.conflict_id = "conflict-1";
    r.resolution = "keep_selected";
    r.selected_claim_id = "claim-2";
    verdict = ResolveClaimConflict(Context::Background(), w.service(), r);
  });
  deleter.join();
  judge.join();
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_TRUE(verdict) << verdict.error().Text();
  EXPECT_EQ(w.Read<ClaimConflict>("claim_conflict", "conflict-1").state, "resolved");
  // Keeping claim-2 marks the losing claim with its successor.
  EXPECT_EQ(w.Read<Claim>("claim", "claim-1").superseded_by, "claim-2");
  // The call returns an error value, so true here means that reading is refused.
  EXPECT_TRUE(w.service().ensureObjectReadable("item-c")) << "the deletion's barrier is up";
}

}  // namespace
}  // namespace kestrune::knowledge::govern
