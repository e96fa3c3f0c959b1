/*
 * Checks RuntimeEventQueue from outside: order, storage, generations, the default delivery,
 * deliveries that throw, closing, and the end of the drain thread. Tests that need a backlog
 * install SlowPage, which blocks the drain in its first delivery, so whatever is queued next stays
 * pending until Release. The others install small functions that record or count. Deliveries run
 * on another thread, so a test waits for a delivery or for the drain to end before it reads what
 * was written there.
 */
#include "desktop/core/runtime_event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "desktop/tabs/tab_sink_test_util.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using testing::WaitUntil;

// A delivery function that holds the first delivery until released.
struct SlowPage {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Json> got;
  std::vector<size_t> slots;  // the queue's storage at each delivery
  // The returned function refers to this page and the queue. The tests declare the page after the
  // queue, so it is destroyed first, and they let the drain finish before leaving.
  RuntimeEventEmitFunc Func(RuntimeEventQueue* q) {
    return [this, q](shell::Window*, const std::string&, const Json& payload) {
      // Read before mu is taken, so the queue is not called while the page's lock is held.
      size_t held = q->StorageSlots();
      std::unique_lock lock(mu);
      got.push_back(payload);
      slots.push_back(held);
      // Waiting gives mu up, so Count and Release can run meanwhile. Once released stays true,
      // later deliveries pass straight through. The time limit keeps a test that never reaches
      // Release from hanging forever.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(RuntimeEventQueue, KeepsOrderAcrossCompactionAndGivesStorageBack) {
  shell::RecordingWindow window;
  RuntimeEventQueue q;
  SlowPage page;
  q.SetEmit(page.Func(&q));
  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) q.Emit(&window, "tick", i);
  ASSERT_TRUE(WaitUntil([&] { return page.Count() == 1; }));
  // The event being delivered no longer counts as pending, which leaves 299 of 300.
  EXPECT_EQ(q.Pending(), size_t(kEvents - 1));
  page.Release();
  ASSERT_TRUE(WaitUntil([&] { return !q.Draining(); }));
  ASSERT_EQ(page.Count(), size_t(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(page.got[i], i);
  // The storage seen at the last delivery is below 300, so slots were given back along the way and
  // not only at the end.
  EXPECT_LT(page.slots.back(), size_t(kEvents)) << "delivered envelopes were reclaimed while draining";
  EXPECT_EQ(q.StorageSlots(), 0u);
}

TEST(RuntimeEventQueue, GenerationsDecideWhatIsDelivered) {
  shell::RecordingWindow window;
  RuntimeEventQueue q;
  SlowPage page;
  q.SetEmit(page.Func(&q));
  // This delivery is held until Release, so the checks below see a queue that nothing is draining.
  q.EmitForGeneration(&window, 0, "e", "first");
  ASSERT_TRUE(WaitUntil([&] { return page.Count() == 1; }));
  q.EmitForGeneration(&window, 0, "e", "kept");
  // The queue is at generation 0, so an event marked 5 is not accepted and only "kept" is pending.
  q.EmitForGeneration(&window, 5, "e", "other generation");
  q.SetGeneration(0);
  EXPECT_EQ(q.Pending(), 1u) << "the same generation changes nothing";
  // Clearing drops "kept" but leaves the generation alone.
  q.Clear();
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(q.Generation(), 0u);
  q.Emit(nullptr, "e", "no window");
  q.Emit(&window, "e", "old");
  // Moving to generation 2 discards "old", which was queued under 0; "new" is queued under 2 and
  // is delivered.
  q.SetGeneration(2);
  q.Emit(&window, "e", "new");
  page.Release();
  ASSERT_TRUE(WaitUntil([&] { return !q.Draining(); }));
  EXPECT_EQ(page.got, (std::vector<Json>{"first", "new"}));
}

TEST(RuntimeEventQueue, DefaultsToTheWindowAndKeepsAnInstalledFunction) {
  shell::RecordingWindow window;
  RuntimeEventQueue q;
  q.Emit(&window, "project-tree:changed", nullptr);
  ASSERT_TRUE(WaitUntil([&] { return window.Events().size() == 1; }));
  EXPECT_EQ(window.Events()[0].name, "project-tree:changed");
  int calls = 0;
  // Passing null installs nothing, so the slot is still open for the first real function, and the
  // second one finds it taken.
  q.SetEmitIfNil(nullptr);
  EXPECT_FALSE(q.EmitFunc());
  q.SetEmitIfNil([&](shell::Window*, const std::string&, const Json&) { ++calls; });
  q.SetEmitIfNil([](shell::Window*, const std::string&, const Json&) { FAIL() << "replaced the first"; });
  q.Emit(&window, "x", 1);
  ASSERT_TRUE(WaitUntil([&] { return !q.Draining(); }));
  EXPECT_EQ(calls, 1);
}

TEST(RuntimeEventQueue, AThrowingDeliveryLosesOnlyItsEvent) {
  shell::RecordingWindow window;
  RuntimeEventQueue q;
  std::vector<Json> got;
  q.SetEmit([&](shell::Window*, const std::string&, const Json& payload) {
    // Thrown for the middle event, so the arrival of 2 shows that the drain outlives the
    // exception.
    if (payload == 1) throw std::runtime_error("page gone");
    got.push_back(payload);
  });
  for (int i = 0; i < 3; ++i) q.Emit(&window, "tick", i);
  ASSERT_TRUE(WaitUntil([&] { return !q.Draining(); }));
  EXPECT_EQ(got, (std::vector<Json>{0, 2}));
}

// Closing is what lets a window go: the delivery under way arrives before Close
// returns, what was queued behind it and whatever comes later never does, and a
// delivery that closes its own queue does not wait for itself.
TEST(RuntimeEventQueue, ClosingWaitsForTheDeliveryUnderWayAndRefusesTheRest) {
  shell::RecordingWindow window;
  RuntimeEventQueue q;
  SlowPage page;
  q.SetEmit(page.Func(&q));
  q.Emit(&window, "e", "under way");
  q.Emit(&window, "e", "queued");
  ASSERT_TRUE(WaitUntil([&] { return page.Count() == 1; }));
  // Close blocks until the held delivery ends, so it needs a thread of its own; called here, it
  // would keep Release from being reached.
  auto closed = std::async(std::launch::async, [&] { q.Close(); });
  // Nothing can be delivered while the page holds, so an empty queue means Close has begun and has
  // dropped "queued".
  ASSERT_TRUE(WaitUntil([&] { return q.Pending() == 0; }));
  EXPECT_NE(closed.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "Close returned while a delivery was still under way";
  page.Release();
  closed.get();
  EXPECT_FALSE(q.Draining());
  q.Emit(&window, "e", "after");
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_FALSE(q.Draining());
  EXPECT_EQ(page.got, (std::vector<Json>{"under way"}));

  RuntimeEventQueue self;
  std::atomic<bool> returned{false};
  self.SetEmit([&](shell::Window*, const std::string&, const Json&) {
    // Runs on the drain thread itself, where waiting for the delivery to end would never finish.
    self.Close();
    returned = true;
  });
  self.Emit(&window, "e", 1);
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
  self.Emit(&window, "e", 2);
  EXPECT_EQ(self.Pending(), 0u);
}

// Counts the drain threads that have ended: each delivery thread's own copy is made
// at its first delivery and destroyed as that thread ends.
std::atomic<int> drains_ended{0};
struct DrainEnd {
  ~DrainEnd() { drains_ended.fetch_add(1); }
};

// The queue owns its drain task: by the time it is gone, so is the thread that
// delivered its events, and none is left running past its owner.
TEST(RuntimeEventQueue, ItsDrainTaskHasEndedWhenItGoes) {
  shell::RecordingWindow window;
  // The counter is global to the process, so rounds are measured from its value at the start.
  const int before = drains_ended.load();
  for (int i = 0; i < 200; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    bool delivered = false;
    {
      RuntimeEventQueue q;
      q.SetEmit([&](shell::Window*, const std::string&, const Json&) {
        // Constructed on a thread's first pass through here and destroyed when that thread exits,
        // so every drain thread adds exactly one.
        thread_local DrainEnd end;
        (void)end;
        std::lock_guard lock(mu);
        delivered = true;
        cv.notify_all();
      });
      q.Emit(&window, "tick", i);
      // Declared after the queue and so destroyed before it: mu is free again by the time the
      // queue's destructor waits for its thread.
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return delivered; }));
    }
    // The queue is gone at this point, so the count must already include its thread: 1 after round
    // 0, 2 after round 1.
    ASSERT_EQ(drains_ended.load() - before, i + 1) << "round " << i;
  }
}

}  // namespace
}  // namespace kestrune::desktop
