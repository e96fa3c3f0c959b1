// Writers of one task from several threads, and from several processes, with readers
// running unlocked beside them: no update of the task definition or the progress file
// is lost and every read sees whole files.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "autoresearch/store.h"
#include "autoresearch/store_fixture.h"
#include "fileutil/test_children.h"

namespace kestrune::autoresearch {
namespace {

using testing::MakeFinding;
using testing::StoreTest;

// Each of 4 threads makes 8 rounds of one finding and one direction, 32 of each in all, under ids
// such as "f2-5" that no other round uses, so a lost update shows as a missing id or a low count.
TEST_F(StoreTest, ConcurrentWritersOfOneTaskLoseNothing) {
  Task task = Create();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  {
    // Reader and writers only count their failures; the total is checked on the test's own thread
    // after all of them have been joined.
    std::jthread reader([&] {
      while (writing.load()) {
        if (!store_.Summary(task.id) || !store_.Readiness(task.id)) failures++;
      }
    });
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string id = "f" + std::to_string(t) + "-" + std::to_string(i);
          // Odd threads link to "verification" and even ones to "objective_evidence", so both gain
          // evidence before open_criteria is checked. RecordEvidence gives something true on
          // failure and RecordDirection something false, hence the opposite tests.
          if (store_.RecordEvidence(task.id, t % 2 ? "verification" : "objective_evidence",
                                    MakeFinding(id, true))) {
            failures++;
          }
          if (!store_.RecordDirection(task.id, {"direction " + id, {id}, {}})) failures++;
        }
      });
    }
    // Destroying the jthreads joins them, so the reader keeps running until the last write is
    // done. The flag must be cleared before the block ends, or joining the reader would never
    // return.
    writers.clear();
    writing.store(false);
  }
  EXPECT_EQ(failures.load(), 0);
  auto loaded = store_.LoadTask(task.id);
  ASSERT_TRUE(loaded);
  std::set<std::string> linked;
  for (const auto& c : loaded->definition.success_criteria)
    linked.insert(c.evidence_ids->begin(), c.evidence_ids->end());
  EXPECT_EQ(linked.size(), size_t{kThreads * kPerThread});
  auto summary = store_.Summary(task.id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->iteration, kThreads * kPerThread);
  EXPECT_EQ(summary->finding_count, kThreads * kPerThread);
  EXPECT_TRUE(summary->open_criteria.empty());
}

// Each process has its own Store, so only the file lock of the task's folder keeps
// their read-change-write steps apart.
TEST_F(StoreTest, TwoProcessesWritingOneTaskLoseNothing) {
  Task task = Create();
  constexpr int kPerProcess = 30;
  auto children = fileutil::testing::RunChildren(2, [&](int index, int out) {
    Store writer(dir_.path(), clock_);
    for (int i = 0; i < kPerProcess; ++i) {
      std::string id = "p" + std::to_string(index) + "-" + std::to_string(i);
      if (writer.RecordEvidence(task.id, i % 2 ? "verification" : "objective_evidence",
                                MakeFinding(id, true))) {
        return 1;
      }
      // Reported only after the call has succeeded, so the parent expects just what the store
      // accepted, even from a child that stops early with 1.
      fileutil::testing::Report(out, "evidence " + id);
      if (!writer.RecordDirection(task.id, {"direction " + id, {id}, {}})) return 1;
      fileutil::testing::Report(out, "direction " + id);
    }
    return 0;
  });
  std::set<std::string> acknowledged;
  int directions = 0;
  for (const auto& child : children) {
    EXPECT_TRUE(child.exited_zero());
    for (const std::string& line : child.lines) {
      // The prefix "evidence " has nine characters, so "evidence p1-4" leaves "p1-4".
      if (line.starts_with("evidence ")) acknowledged.insert(line.substr(9));
      if (line.starts_with("direction ")) directions++;
    }
  }
  auto loaded = store_.LoadTask(task.id);
  ASSERT_TRUE(loaded);
  std::set<std::string> linked;
  for (const auto& c : loaded->definition.success_criteria)
    linked.insert(c.evidence_ids->begin(), c.evidence_ids->end());
  // Comparing whole sets catches an acknowledged id that is missing as well as a linked one that
  // no child reported.
  EXPECT_EQ(linked, acknowledged);
  auto summary = store_.Summary(task.id);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->iteration, directions);
  EXPECT_EQ(summary->finding_count, static_cast<int64_t>(acknowledged.size()));
}

}  // namespace
}  // namespace kestrune::autoresearch
