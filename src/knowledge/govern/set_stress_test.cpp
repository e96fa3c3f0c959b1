// Knowledge sets under concurrency (also built under ThreadSanitizer): evaluations of
// different sets beside commits and searches, two runs of one set, and begin and
// cancel racing on one set.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "knowledge/govern/set_evaluation.h"
#include "knowledge/govern/set_materialize.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/policy.h"
#include "knowledge/search/search.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::AddBirds;
using testing::SetsWorld;

TEST(SetStress, EvaluationsOfDifferentSetsRunBesideCommitsAndSearches) {
  SetsWorld w;
  AddBirds(w);
  std::vector<std::string> ids;
  for (const char* q : {"kestrel", "heron", "voles"}) ids.push_back(w.Save({.name = q, .query = q}).id);
  std::atomic<bool> stop{false};
  std::vector<std::string> unexpected;
  std::mutex mu;
  // A commit may land in the middle of a run or a search, and these two errors are the proper
  // answer to that. Other errors are collected under the mutex, since evaluators, writer and
  // searcher all report here.
  auto note = [&](const Error& err) {
    if (err.Text() == kKnowledgeSetWatermarkMoved || err.Is(search::kErrSearchCorpusChanged)) return;
    std::lock_guard lock(mu);
    unexpected.push_back(err.Text());
  };
  std::vector<std::thread> threads;
  for (const std::string& id : ids) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < 6; ++i) {
        if (auto b = BeginKnowledgeSetEvaluation(Context::Background(), w.service(), id, i % 2 == 0); !b) note(b.error());
        if (auto r = EvaluateKnowledgeSet(Context::Background(), w.service(), id); !r) note(r.error());
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < 6 && !stop; ++i) {
      KnowledgeItem item = testing::SearchWorld::Item("item-w" + std::to_string(i), "Kestrel", "kestrel again", {"src-b"});
      // The world's Add and Commit share a pending list without a lock, so this thread builds and
      // commits its own value.
      auto v = MakeCommitValue("knowledge_item", item.id, item);
      auto r = commitValues(Context::Background(), w.store(), "", "stress", std::span<const CommitValue>(&*v, 1));
      if (!r) note(r.error());
    }
  });
  std::thread searcher([&] {
    search::SearchRequest r;
    r.query = "kestrel";
    r.scope = "all_knowledge";
    while (!stop) {
      if (auto got = search::Search(w.service(), r); !got) note(got.error());
    }
  });
  for (std::thread& t : threads) t.join();
  writer.join();
  // Set only after the evaluators and the writer are done, so searches run beside them to the end.
  // Joining the searcher before this would wait forever.
  stop = true;
  searcher.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  for (const std::string& id : ids) {
    // Nothing writes any more, so a moved watermark is no longer an excuse and the run has to
    // complete.
    auto done = EvaluateKnowledgeSet(Context::Background(), w.service(), id);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(done->evaluation_state, "complete");
    EXPECT_TRUE(ReadyKnowledgeSet(w.service(), id));
  }
}

TEST(SetStress, TwoRunsOfOneSetTakeTurnsAndTheSecondFindsItCurrent) {
  SetsWorld w;
  AddBirds(w);
  const KnowledgeSet set = w.Save({.name = "two", .query = "kestrel", .include = {"heron"}});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Installed before the threads start, because the hook is a plain member that both runs read.
  w.before_page = [&](const SetSearchRequest&) {
    // fetch_add returns the count before it was raised, so anything but zero means the other run
    // is inside the hook too. The yield gives an overlap more chance to show.
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  Result<KnowledgeSet> a = Fail(Error::New("not run")), b = Fail(Error::New("not run"));
  std::thread ta([&] { a = EvaluateKnowledgeSet(Context::Background(), w.service(), set.id); });
  std::thread tb([&] { b = EvaluateKnowledgeSet(Context::Background(), w.service(), set.id); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->evaluation_state, "complete");
  // The query and the include term take one page each; two full runs would have counted 4.
  EXPECT_EQ(w.pages.load(), 2) << "one run of two pages; the second run found the set current";
  EXPECT_FALSE(overlapped);
}

TEST(SetStress, BeginAndCancelRacingBothRaiseTheGeneration) {
  SetsWorld w;
  AddBirds(w);
  KnowledgeSet set = w.Save({.name = "race", .query = "kestrel"});
  for (int round = 0; round < 8; ++round) {
    // Read afresh in each round, since the generation keeps growing over the rounds.
    const uint64_t before = w.Stored(set.id).evaluation_generation;
    Result<KnowledgeSet> begun = Fail(Error::New("not run")), cancelled = Fail(Error::New("not run"));
    std::thread tb([&] { begun = BeginKnowledgeSetEvaluation(Context::Background(), w.service(), set.id, false); });
    std::thread tc([&] { cancelled = CancelKnowledgeSetEvaluation(Context::Background(), w.service(), set.id); });
    tb.join();
    tc.join();
    ASSERT_TRUE(begun) << begun.error().Text();
    ASSERT_TRUE(cancelled) << cancelled.error().Text();
    // The order of the two does not matter, but neither may overwrite the other: from 5 the
    // generation must reach 7, while a lost update would leave it at 6.
    EXPECT_EQ(w.Stored(set.id).evaluation_generation, before + 2) << round;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::govern
