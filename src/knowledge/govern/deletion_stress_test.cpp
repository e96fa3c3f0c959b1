// A deletion under concurrency (also built under ThreadSanitizer): one thread
// deletes a source while others search, list, evaluate a set and capture. A reader
// that began after the barrier commit never returns a closure object, and the
// others' commits either land before the barrier or leave a job that resumes to
// "verified".
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/set_evaluation.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/search/search.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::AddBirds;
using testing::SetsWorld;

// The closure, published once the barrier is committed.
class PublishedClosure {
 public:
  void Publish(const std::vector<std::string>& ids) {
    std::lock_guard lock(mu_);
    ids_.insert(ids.begin(), ids.end());
    published_.store(true, std::memory_order_release);
  }
  bool published() const { return published_.load(std::memory_order_acquire); }
  // The ids among seen that the closure holds.
  std::vector<std::string> Leaked(const std::vector<std::string>& seen) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& id : seen)
      if (ids_.contains(id)) out.push_back(id);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
  std::atomic<bool> published_{false};
};

TEST(DeletionStress, ReadersBesideADeletionNeverSeeTheClosureAfterItsBarrier) {
  SetsWorld w;
  AddBirds(w);
  const std::string set_id = w.Save({.name = "herons", .query = "heron"}).id;
  PublishedClosure closure;
  std::atomic<bool> stop{false};
  std::atomic<int> reads_after_barrier{0};
  std::mutex mu;
  std::vector<std::string> problems;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    problems.push_back(std::move(what));
  };
  // Runs read and, when the barrier was committed before it began, checks that
  // nothing it returned is in the closure.
  auto reader = [&](const char* name, auto read) {
    return std::thread([&, name, read] {
      while (!stop.load()) {
        const bool after_barrier = closure.published();
        std::vector<std::string> seen = read();
        if (!after_barrier) continue;
        reads_after_barrier.fetch_add(1);
        for (const std::string& id : closure.Leaked(seen)) note(std::string(name) + " returned " + id);
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(reader("search", [&] {
    std::vector<std::string> out;
    auto got = search::Search(w.service(), {.query = "heron", .scope = "all_knowledge"});
    for (const search::SearchHit& h : got ? got->hits : std::vector<search::SearchHit>{}) {
      out.push_back(h.object_id);
      if (h.source) out.push_back(h.source->id);
    }
    return out;
  }));
  threads.push_back(reader("list", [&] {
    std::vector<std::string> out;
    for (const KnowledgeItem& i : w.service().ListKnowledgeItems({}).value_or(std::vector<KnowledgeItem>{}))
      out.push_back(i.id);
    for (const Source& s : w.service().ListSources().value_or(std::vector<Source>{})) out.push_back(s.id);
    if (w.service().GetKnowledgeItem("item-heron")) out.push_back("item-heron");
    return out;
  }));
  threads.push_back(reader("set", [&] {
    auto set = EvaluateKnowledgeSet(Context::Background(), w.service(), set_id);
    if (!set) return std::vector<std::string>{};
    std::vector<std::string> out = set->materialized_object_ids;
    out.insert(out.end(), set->materialized_evidence_ids.begin(), set->materialized_evidence_ids.end());
    return out;
  }));
  std::thread capturer([&] {
    for (int i = 0; i < 20 && !stop.load(); ++i) {
      const std::string src = "src-c" + std::to_string(i);
      Source s = knowledge::testing::WorldSource(src);
      Snapshot snap =
          knowledge::testing::WorldSnapshot("snap-" + src, src, "a heron again, number " + std::to_string(i));
      EvidenceSpan span = knowledge::testing::WorldSpan("ev-" + src, snap);
      std::vector<CommitValue> values;
      values.push_back(*MakeCommitValue("source", s.id, s));
      values.push_back(*MakeCommitValue("snapshot", snap.id, snap));
      values.push_back(*MakeCommitValue("evidence_span", span.id, span));
      KnowledgeItem item =
          testing::SearchWorld::Item("item-c" + std::to_string(i), "Heron", "a heron again", {src});
      values.push_back(*MakeCommitValue("knowledge_item", item.id, item));
      if (auto r = commitValues(Context::Background(), w.store(), "", "capture beside a deletion", values);
          !r)
        note("capture: " + r.error().Text());
      // Something read before the barrier, naming what is being deleted: refused by
      // the store once the source is purged, or taken up by the job's next resume.
      KnowledgeItem late =
          testing::SearchWorld::Item("item-late" + std::to_string(i), "Heron", "late heron", {"src-b"});
      (void)commitValues(Context::Background(), w.store(), "", "late capture",
                         std::vector<CommitValue>{*MakeCommitValue("knowledge_item", late.id, late)});
    }
  });

  auto job = StartDeletion(Context::Background(), w.service(), std::vector<std::string>{"src-b"});
  Result<DeletionJob> done = job;
  if (job) {
    closure.Publish(*job->object_ids);
    done = ResumeDeletion(Context::Background(), w.service(), job->id);
  }
  capturer.join();
  // The captures' commits that came back under a closure id are purged by a resume.
  for (int attempt = 0; job && attempt < 3 && (!done || done->phase != "verified"); ++attempt)
    done = ResumeDeletion(Context::Background(), w.service(), job->id);
  stop.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->phase, "verified");
  for (const std::string& id : *done->object_ids)
    EXPECT_FALSE(resolveObject(w.store(), id)) << id << " still resolves";
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_GT(reads_after_barrier.load(), 0);
}

}  // namespace
}  // namespace kestrune::knowledge::govern
