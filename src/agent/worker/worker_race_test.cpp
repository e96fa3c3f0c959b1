// Threads racing to begin and finish queued runs, with submissions arriving and the
// runtime of another tab repairing the same directory meanwhile, and two processes
// doing the same to one worker: every assignment runs exactly once and no live run is
// ever marked interrupted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "agent/worker/worker_store.h"
#include "agent/worker/worker_test_util.h"
#include "base/strings.h"
#include "fileutil/test_children.h"

namespace kestrune::agent {
namespace {

using namespace testing;

TEST_F(WorkerStoreTest, RacingBeginAndFinishRunEveryAssignmentOnce) {
  constexpr int kItems = 12;
  PersistentWorker w = create("w");
  for (int i = 0; i < kItems / 2; ++i) ASSERT_TRUE(store_.Enqueue(kOwner, w.id, Sprintf("p%d", i), ""));

  std::mutex mu;
  std::multiset<std::string> ran;
  std::vector<std::string> unexpected;
  std::atomic<bool> submitted{false};
  auto note = [&](const Error& err) {
    std::string text = err.Text();
    bool expected = text.ends_with("is already running") || text.ends_with("queue is empty");
    std::lock_guard lock(mu);
    if (!expected) unexpected.push_back(text);
  };
  auto consumer = [&] {
    // A bound on a broken store only; a sound one finishes in a fraction of this.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      {
        std::lock_guard lock(mu);
        if (ran.size() == kItems) return;
      }
      auto run = store_.BeginQueuedRun(kOwner, w.id);
      if (!run) {
        note(run.error());
        if (submitted) std::this_thread::yield();
        continue;
      }
      if (auto a = store_.AttachRun(kOwner, w.id, run->run_token, "job", ""); !a) note(a.error());
      {
        std::lock_guard lock(mu);
        ran.insert(run->item.prompt);
      }
      auto end = store_.FinishQueuedRun(kOwner, w.id, run->item.id, run->run_token, "done", "");
      if (!end) note(end.error());
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(consumer);
    threads.emplace_back([&] {
      for (int i = kItems / 2; i < kItems; ++i) {
        if (auto e = store_.Enqueue(kOwner, w.id, Sprintf("p%d", i), ""); !e) note(e.error());
      }
      submitted = true;
    });
    threads.emplace_back([&] {
      WorkerStore other_tab = open();
      for (int i = 0; i < 20; ++i) {
        WorkerRepair repair = other_tab.CleanupStaleRunning();
        if (repair.err || repair.interrupted != 0) {
          std::lock_guard lock(mu);
          unexpected.push_back(Sprintf("repair interrupted %d: %v", repair.interrupted, repair.err));
        }
      }
    });
  }
  EXPECT_TRUE(unexpected.empty()) << strings::Join(unexpected, "\n");
  ASSERT_EQ(ran.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(ran.count(Sprintf("p%d", i)), 1u) << i;
  EXPECT_FALSE(Exists(queue_path(w.id)));
  EXPECT_EQ(store_.Get(kOwner, w.id)->status, kWorkerDone);
}

// Each process has its own store object, so only the file lock of the owner folder
// keeps their read-change-write steps of the record and the queue apart.
TEST_F(WorkerStoreTest, TwoProcessesEnqueueingAndClaimingLoseNothing) {
  constexpr int kPerProcess = 40;
  PersistentWorker w = create("w");
  auto children = fileutil::testing::RunChildren(2, [&](int index, int out) {
    WorkerStore mine = open();
    for (int n = 0; n < kPerProcess; ++n) {
      std::string prompt = Sprintf("p%d-%d", index, n);
      if (mine.Enqueue(kOwner, w.id, prompt, "")) fileutil::testing::Report(out, "queued " + prompt);
      auto run = mine.BeginQueuedRun(kOwner, w.id);
      if (!run) continue;  // the other process runs the head, or the queue is empty
      fileutil::testing::Report(out, "began " + run->item.prompt);
      if (!mine.FinishQueuedRun(kOwner, w.id, run->item.id, run->run_token, "done", "")) return 1;
    }
    return 0;
  });
  std::multiset<std::string> queued, began;
  for (const auto& child : children) {
    EXPECT_TRUE(child.exited_zero());
    for (const std::string& line : child.lines) {
      (line.starts_with("queued ") ? queued : began).insert(line.substr(line.find(' ') + 1));
    }
  }
  auto worker = store_.Get(kOwner, w.id);
  ASSERT_TRUE(worker) << worker.error().Text();
  EXPECT_NE(worker->status, kWorkerRunning);
  auto summary = store_.QueueSummary(kOwner, w.id);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->consuming, 0) << "the queue is wedged";
  // What is still queued runs now, once.
  while (auto run = store_.BeginQueuedRun(kOwner, w.id)) {
    began.insert(run->item.prompt);
    ASSERT_TRUE(store_.FinishQueuedRun(kOwner, w.id, run->item.id, run->run_token, "done", ""));
  }
  EXPECT_EQ(began, queued);
  EXPECT_EQ(std::set<std::string>(began.begin(), began.end()).size(), began.size()) << "an item began twice";
}

}  // namespace
}  // namespace kestrune::agent
