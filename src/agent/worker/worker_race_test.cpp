// Threads racing to begin and finish queued runs, with submissions arriving and the
// runtime of another tab repairing the same directory meanwhile: every assignment
// runs exactly once and no live run is ever marked interrupted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "agent/worker/worker_store.h"
#include "agent/worker/worker_test_util.h"
#include "base/strings.h"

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
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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

}  // namespace
}  // namespace kestrune::agent
