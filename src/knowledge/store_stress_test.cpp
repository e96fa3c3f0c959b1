// Readers, writers and a compactor of one store at once, run under ThreadSanitizer too: every
// payload a read returns verifies against its hash, and no read fails while commits
// replace the index.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "fileutil/test_util.h"
#include "knowledge/ids.h"
#include "knowledge/store.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

// The payload follows from id and title alone, so a repeated call gives the same bytes and the
// same object hash. The damaged-chain test leans on this to find the file of source-3-77 by
// building its payload again.
Mutation StoreStressUpsert(const std::string& id, const std::string& title) {
  Source src = testing::ValidSource(id);
  src.title = title;
  auto m = NewUpsert("source", id, src);
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return *m;
}

TEST(KnowledgeStoreStress, ReadsVerifyWhileWritersCommit) {
  fileutil::testing::TempDir tmp;
  auto opened = Store::Open(tmp.Join("store"));
  ASSERT_TRUE(opened) << opened.error().Text();
  Store& store = **opened;
  // Enough objects (four batches of 64) that a reload verifies them on several threads.
  constexpr int kObjects = 260;
  {
    CommitRequest seed;
    seed.operation_id = "op-seed";
    for (int i = 0; i < kObjects; ++i) seed.mutations.push_back(StoreStressUpsert(Sprintf("source-%d", i), "seed"));
    ASSERT_TRUE(store.Commit(Context::Background(), seed));
  }

  std::atomic<bool> writers_done{false};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  // Worker threads report here under the mutex, and the main thread looks at the vector only after
  // joining them. An ASSERT is no substitute: in a worker it would only return from the thread's
  // lambda, and on the main thread it would leave joinable std::thread objects behind, whose
  // destructor ends the process.
  auto fail = [&](std::string text) {
    std::lock_guard lock(failures_mu);
    failures.push_back(std::move(text));
  };
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      // Both conditions have to end: if the writers finish after 12 reads, the readers go on until
      // the shared count reaches 30, so quick writers cannot leave the test with hardly any reads.
      while (!writers_done.load() || reads.load() < 30) {
        std::string id = Sprintf("source-%d", (reads.load() + r) % kObjects);
        if (auto got = store.Get("source", id); !got) {
          fail("get: " + got.error().Text());
        } else if (hashBytes(got->value) != got->object_hash) {
          fail("get payload does not verify");
        }
        if (auto list = store.List("source"); !list) {
          fail("list: " + list.error().Text());
        } else {
          for (const auto& obj : *list) {
            if (hashBytes(obj.value) != obj.object_hash) fail("list payload does not verify");
          }
          // The writers upsert only ids that the seed created, and a compaction keeps live
          // objects, so the listing holds 260 at every moment. Another size means that a reader
          // saw a half-replaced index.
          if (list->size() != kObjects) fail("list lost an object");
        }
        if (auto pointers = store.ListPointers(); !pointers || pointers->size() != kObjects) {
          fail("pointers");
        }
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < 15; ++n) {
        CommitRequest req;
        req.operation_id = Sprintf("op-%d-%d", w, n);
        // n stays below 15, so both writers replace source-0 to source-14 and contend for the same
        // objects. The title carries w and n, which makes each payload different, and the
        // operation id does too, so no commit is answered as a repeat.
        req.mutations.push_back(StoreStressUpsert(Sprintf("source-%d", n % kObjects), Sprintf("w%d n%d", w, n)));
        if (auto r = store.Commit(Context::Background(), req); !r) fail("commit: " + r.error().Text());
      }
    });
  }
  std::thread compactor([&] {
    for (int n = 0; n < 4; ++n) {
      if (Error err = store.Compact(Context::Background(), Sprintf("op-compact-%d", n), "tidy")) {
        fail("compact: " + err.Text());
      }
    }
  });
  for (auto& t : writers) t.join();
  compactor.join();
  // The flag is set only once the writers and the compactor are joined, so reads overlap all of
  // their work. Joining the readers before this line would wait forever, because their loop runs
  // until the flag is set.
  writers_done.store(true);
  for (auto& t : readers) t.join();
  // The streamed operand is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // One seed commit plus 2 x 15 writer commits gives 31; the four compactions add no sequence of
  // their own.
  EXPECT_EQ(store.Status().sequence, 31u);
}

// A warm store's reloads compare the stamps of every verified manifest and object on
// several threads (enough files for four batches of 256), and a Refresh reads them all
// again on several threads while this one walks the chain, as commits and reads go on.
TEST(KnowledgeStoreStress, WarmReloadsCompareStampsOnThreads) {
  // The settling time is one value for the whole process, so it is put back even when an ASSERT
  // leaves the test early. Being declared first, this object is destroyed last, after the store.
  struct Restore {
    ~Restore() { detail::knowledgeStampSettleNanos() = int64_t{2'000'000'000}; }
  } restore;
  detail::knowledgeStampSettleNanos() = -int64_t{3600} * 1'000'000'000;  // every stamp settled at once
  fileutil::testing::TempDir tmp;
  auto opened = Store::Open(tmp.Join("store"));
  ASSERT_TRUE(opened) << opened.error().Text();
  Store& store = **opened;
  constexpr int kObjects = 1100;
  {
    CommitRequest seed;
    seed.operation_id = "op-seed";
    for (int i = 0; i < kObjects; ++i) seed.mutations.push_back(StoreStressUpsert(Sprintf("source-%d", i), "seed"));
    ASSERT_TRUE(store.Commit(Context::Background(), seed));
  }
  ASSERT_FALSE(store.Refresh());  // every file read back, so the next reloads only compare stamps

  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string text) {
    std::lock_guard lock(failures_mu);
    failures.push_back(std::move(text));
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      // Each reader does at least ten rounds even if done is set at once. The stride of 7 shares
      // no factor with 1100, so a reader passes through all the ids before it meets one again.
      for (int n = 0; !done.load() || n < 10; ++n) {
        std::string id = Sprintf("source-%d", (n * 7 + r) % kObjects);
        if (auto got = store.Get("source", id); !got) {
          fail("get: " + got.error().Text());
        } else if (hashBytes(got->value) != got->object_hash) {
          fail("get payload does not verify");
        }
        if (auto pointers = store.ListPointers(); !pointers || pointers->size() != kObjects) fail("pointers");
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < 6; ++n) {
        CommitRequest req;
        req.operation_id = Sprintf("op-%d-%d", w, n);
        req.mutations.push_back(StoreStressUpsert(Sprintf("source-%d", w * 100 + n), Sprintf("w%d n%d", w, n)));
        if (auto r = store.Commit(Context::Background(), req); !r) fail("commit: " + r.error().Text());
      }
    });
  }
  // The refreshing thread sits among the writers so that it is joined before done is set, and
  // reads go on during both refreshes.
  writers.emplace_back([&] {
    for (int n = 0; n < 2; ++n) {
      if (Error err = store.Refresh()) fail("refresh: " + err.Text());
    }
  });
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  StoreStatus st = store.Status();
  EXPECT_FALSE(st.read_only) << st.issue;
  // 1 seed + 2 x 6 commits = 13. A Refresh adds nothing to the sequence, and the writers touch
  // only seeded ids (0 to 5 and 100 to 105), so the object count stays at 1100.
  EXPECT_EQ(st.sequence, 13u);
  EXPECT_EQ(st.object_count, kObjects);
}

// The first commit after an open reads its live objects on several threads, which
// decode them too, and the records they decoded serve the checks of the commits after
// it, while reads go on.
TEST(KnowledgeStoreStress, TheFirstCommitDecodesOnThreadsWhileReadsGoOn) {
  fileutil::testing::TempDir tmp;
  const std::string root = tmp.Join("store");
  constexpr int kSources = 300, kEntities = 60;
  auto entity = [](int i, const std::string& source) {
    Entity e = testing::ValidEntity(Sprintf("entity-%d", i));
    e.source_ids = {source};
    auto m = NewUpsert("entity", e.id, e);
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return *m;
  };
  {
    auto opened = Store::Open(root);
    ASSERT_TRUE(opened) << opened.error().Text();
    CommitRequest seed;
    seed.operation_id = "op-seed";
    for (int i = 0; i < kSources; ++i) seed.mutations.push_back(StoreStressUpsert(Sprintf("source-%d", i), "seed"));
    for (int i = 0; i < kEntities; ++i) seed.mutations.push_back(entity(i, Sprintf("source-%d", i)));
    ASSERT_TRUE((*opened)->Commit(Context::Background(), seed));
  }
  // This second Open is what makes the next commit a first one: the seeding store is gone, and
  // with it the records it had decoded.
  auto opened = Store::Open(root);
  ASSERT_TRUE(opened) << opened.error().Text();
  Store& store = **opened;
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto fail = [&](std::string text) {
    std::lock_guard lock(failures_mu);
    failures.push_back(std::move(text));
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int n = 0; !done.load() || n < 10; ++n) {
        if (auto got = store.Get("entity", Sprintf("entity-%d", (n + r) % kEntities)); !got) {
          fail("get: " + got.error().Text());
        } else if (hashBytes(got->value) != got->object_hash) {
          fail("get payload does not verify");
        }
      }
    });
  }
  auto commit = [&](const std::string& op, Mutation m) {
    CommitRequest req;
    req.operation_id = op;
    req.mutations.push_back(std::move(m));
    return store.Commit(Context::Background(), req);
  };
  if (auto r = commit("op-first", StoreStressUpsert("source-new", "new")); !r) fail("first: " + r.error().Text());
  // entity-3 exists and would be replaced; the refusal must leave it and the sequence alone. The
  // later op-moved names source-new, which only op-first brought, so the check has to know objects
  // added since the open. Seed, op-first and op-moved make the 3 expected at the end.
  if (auto r = commit("op-refused", entity(3, "source-missing")); r) {
    fail("a commit naming a missing source landed");
  } else if (r.error().Text() != "knowledge commit violates invariant: entity/entity-3 references missing source/source-missing") {
    fail("refused: " + r.error().Text());
  }
  if (auto r = commit("op-moved", entity(3, "source-new")); !r) fail("moved: " + r.error().Text());
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(store.Status().sequence, 3u);
}

// A fresh Open applies the chain while its objects are read on several threads; when
// an object of a middle commit is damaged, the state is the commits before it, and
// once the damage is undone the whole chain is served again.
TEST(KnowledgeStoreStress, AFreshOpenOfADamagedChainServesTheCommitsBeforeTheDamage) {
  fileutil::testing::TempDir tmp;
  const std::string root = tmp.Join("store");
  constexpr int kCommits = 4, kPerCommit = 150;
  std::string damaged_path, good;
  {
    auto opened = Store::Open(root);
    ASSERT_TRUE(opened) << opened.error().Text();
    for (int c = 0; c < kCommits; ++c) {
      CommitRequest req;
      req.operation_id = Sprintf("op-%d", c + 1);
      for (int i = 0; i < kPerCommit; ++i) {
        req.mutations.push_back(StoreStressUpsert(Sprintf("source-%d-%d", c + 1, i), "seed"));
      }
      ASSERT_TRUE((*opened)->Commit(Context::Background(), req));
    }
    damaged_path = (*opened)->objectPath(hashBytes(StoreStressUpsert("source-3-77", "seed").value));
  }
  good = fileutil::testing::ReadFileOrDie(damaged_path);
  std::string bad = good;
  // One flipped bit keeps the file's length, so only its hash can show the damage.
  bad[3] ^= 1;
  ::chmod(damaged_path.c_str(), 0600);
  fileutil::testing::WriteFileOrDie(damaged_path, bad, 0600);

  auto opened = Store::Open(root);
  ASSERT_TRUE(opened) << opened.error().Text();
  Store& store = **opened;
  StoreStatus st = store.Status();
  EXPECT_TRUE(st.read_only);
  EXPECT_TRUE(st.issue.starts_with("knowledge store is corrupt: commit 3 object: ")) << st.issue;
  EXPECT_EQ(st.sequence, 2u);
  EXPECT_EQ(st.object_count, 2 * kPerCommit);
  auto op2 = store.OperationResult("op-2");
  ASSERT_TRUE(op2);
  EXPECT_EQ(op2->sequence, 2u);
  // The manifest of commit 3 is intact, yet its operation counts as not done, because one of its
  // objects failed and the state ends at commit 2.
  EXPECT_FALSE(store.OperationResult("op-3"));
  for (int c = 1; c <= kCommits; ++c) {
    auto got = store.Get("source", Sprintf("source-%d-5", c));
    if (c <= 2) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(hashBytes(got->value), got->object_hash);
    } else {
      // source-3-5 and source-4-5 have sound files but belong to commits past the served prefix,
      // so they are reported as not found instead of corrupt.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrObjectNotFound)) << got.error().Text();
    }
  }

  fileutil::testing::WriteFileOrDie(damaged_path, good, 0600);
  // The same Store recovers: Refresh reads the files again and, with 4 x 150 = 600 objects
  // verified, lifts the read-only state.
  ASSERT_FALSE(store.Refresh());
  st = store.Status();
  EXPECT_FALSE(st.read_only) << st.issue;
  EXPECT_EQ(st.sequence, static_cast<uint64_t>(kCommits));
  EXPECT_EQ(st.object_count, kCommits * kPerCommit);
  auto list = store.List("source");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), static_cast<size_t>(kCommits * kPerCommit));
}

}  // namespace
}  // namespace kestrune::knowledge
