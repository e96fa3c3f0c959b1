// Dispatches and captures at once: the model call of a dispatch holds the service
// lock, so no capture commits while a callback runs and none is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/material_test_world.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::MaterialWorld;
using testing::WorldMust;

TEST(SynthesisDispatchRace, CapturesWaitForTheModelCallAndThenLand) {
  MaterialWorld w;
  w.service().setClock(SystemClock());
  const std::string id = w.Compiled("Deploys run at noon on Fridays.", "Deploys").source_id;
  const AISynthesisMaterial material = WorldMust(w.Material({id}));
  const std::string hash = AISynthesisInputManifestHash("openai", "gpt-test", "sys", "user", material);

  // Who is inside the lock: a callback or a capture about to commit; never both.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // fetch_add returns the value before the addition, so anything but 0 means that somebody else
  // was inside already.
  auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
  };
  auto leave = [&] { inside.fetch_sub(1); };
  // Hands out places in one sequence. In the first part the callback must draw 1 as it leaves and
  // the capture 2 as it is about to commit.
  std::atomic<int> order{0};
  std::atomic<int> capture_commit_at{0};
  w.service().captureBeforeCommitHook = [&] {
    enter();
    capture_commit_at.store(order.fetch_add(1) + 1);
    leave();
  };

  // One capture started while a callback blocks.
  std::promise<void> capture_started;
  std::atomic<int> callback_left_at{0};
  // Declared outside the callback because the capture it runs ends only after the dispatch has let
  // go of the lock.
  std::thread capturer;
  AISynthesisDispatch first = DispatchAISynthesisInput(
      w.ctx(), w.service(), "openai", "gpt-test", "sys", material, "user", hash,
      [&](const Context&, const PolicyDecision&) -> Result<std::string> {
        enter();
        capturer = std::thread([&] {
          capture_started.set_value();
          EXPECT_TRUE(w.Capture(capture::testing::FileRequest("Captured during the model call.", "During")));
        });
        // Waits until the other thread is running, so that the capture and the model call really
        // meet.
        capture_started.get_future().wait();
        // Gives the capture time to reach the lock. One that did not wait for it could run its
        // hook here, draw the lower number and be counted as an overlap.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        callback_left_at.store(order.fetch_add(1) + 1);
        leave();
        return std::string("answer");
      });
  // The join has to come after the dispatch: inside the callback it would wait for a capture that
  // itself waits for the lock the dispatch holds.
  capturer.join();
  ASSERT_FALSE(first.error) << first.error.Text();
  EXPECT_LT(callback_left_at.load(), capture_commit_at.load()) << "the capture committed inside the model call";

  // Then dispatches and captures from several threads at once.
  constexpr int kEach = 4;
  std::vector<std::thread> threads;
  std::atomic<int> dispatched{0}, captured{0};
  for (int i = 0; i < kEach; ++i) {
    threads.emplace_back([&] {
      AISynthesisDispatch d = DispatchAISynthesisInput(
          w.ctx(), w.service(), "openai", "gpt-test", "sys", material, "user", hash,
          [&](const Context&, const PolicyDecision&) -> Result<std::string> {
            enter();
            // Stretches the time inside, so that an overlap has a better chance to show.
            for (int k = 0; k < 200; ++k) std::this_thread::yield();
            leave();
            return std::string("answer");
          });
      EXPECT_FALSE(d.error) << d.error.Text();
      if (!d.error) dispatched.fetch_add(1);
    });
    // The index is copied, since the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto got = w.Capture(capture::testing::FileRequest(Sprintf("Concurrent note %d.", i), Sprintf("Note %d", i)));
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      if (got) captured.fetch_add(1);
    });
  }
  // All threads are joined before the counters are checked, so no dispatch or capture is still
  // under way.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(dispatched.load(), kEach);
  EXPECT_EQ(captured.load(), kEach);
  // The hook refers to locals that are destroyed before the world is, so it must not stay in the
  // service.
  w.service().captureBeforeCommitHook = nullptr;
}

}  // namespace
}  // namespace kestrune::knowledge::compile
