// Many submitters, cancels and the autosave at once: every admitted turn ends with
// exactly one turn-done event, and none is emitted while the state lock is held.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "control/admission.h"
#include "control/memory_manager.h"
#include "control/test_util.h"
#include "fileutil/test_util.h"
#include "memory/docs.h"
#include "memory/queue.h"

namespace kestrune::control {
namespace {

using testing::Fixture;
using namespace std::chrono_literals;

// The count is atomic so that Autosave may come from whatever thread the controller saves on.
struct CountingSnapshots : Snapshotter {
  void Autosave(const Context&) override { saves++; }
  Error SnapshotActivity(const Context&) override { return {}; }
  std::atomic<int> saves{0};
};

TEST(ControllerStress, SubmittersCancelsAndAutosave) {
  auto snapshots = std::make_shared<CountingSnapshots>();
  ControllerOptions opts;
  opts.Snapshots = snapshots;
  opts.AutosaveInterval = 1ms;
  Fixture f(std::move(opts));
  // Asks the controller for its state from inside the sink, so that an event emitted with the
  // state lock held can be noticed; violations() is checked at the end.
  f.sink->probe = [ctl = f.ctl.get()] { (void)ctl->Running(); };

  constexpr int kSubmitters = 4;
  constexpr int kPerSubmitter = 40;
  std::mutex mu;
  std::set<std::string> admitted;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSubmitters; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        std::string id = "s" + std::to_string(s) + "-" + std::to_string(i);
        // Waits 200us and returns the context's error, so a cancelled turn ends with one. It
        // captures nothing, since a queued body can run after its submitter's loop has moved on.
        auto body = [](const Context& ctx) {
          ctx.WaitFor(200us);
          return ctx.Err();
        };
        // The remainder mixes three flag pairs: i = 0 passes (false, true), i = 1 passes (true,
        // false), i = 2 passes (false, false), and then it repeats.
        int r = i % 3 == 0 ? f.ctl->Turns().Admit(body, false, true, id)
                           : f.ctl->Turns().Admit(body, i % 3 == 1, false, id);
        // Just the ids that were taken count; a refused one owes no turn-done event.
        if (r == kAccepted || r == kQueued) {
          std::lock_guard lock(mu);
          admitted.insert(id);
        }
      }
    });
  }
  // Runs until the wait for the turn-done events is over, so queued turns are hit as well. The
  // generation may already be out of date when CancelRun gets it, which adds late cancels to the
  // mix.
  std::thread canceller([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        f.ctl->Cancel();
      } else {
        (void)f.ctl->Canceller()->CancelRun(f.ctl->RuntimeStatus().RunGeneration);
      }
      std::this_thread::sleep_for(300us);
    }
  });
  for (auto& t : threads) t.join();
  size_t want;
  {
    std::lock_guard lock(mu);
    want = admitted.size();
  }
  ASSERT_GT(want, 0u);
  EXPECT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, want));
  stop = true;
  canceller.join();
  ASSERT_TRUE(f.WaitIdle());

  std::map<std::string, int> seen;
  for (const auto& e : f.sink->of(event::Kind::kTurnDone)) seen[e.submission_id]++;
  std::lock_guard lock(mu);
  // The sizes are compared first: seen[id] below would insert a missing id with count 0 and hide
  // the difference.
  EXPECT_EQ(seen.size(), admitted.size());
  for (const auto& id : admitted) EXPECT_EQ(seen[id], 1) << id;
  EXPECT_EQ(f.sink->violations(), 0);
  f.ctl->Quiescer()->QuiesceForeground();
}

}  // namespace
}  // namespace kestrune::control

namespace kestrune::control {
namespace {

// Tool calls run side by side, so memory notes arrive from several tasks while the
// turn's composition takes them: each is shown once, none lost.
TEST(ControllerStress, MemoryNotesFromParallelCalls) {
  fileutil::testing::TempDir work;
  ControllerOptions opts;
  opts.Memory = std::make_shared<const memory::Set>(memory::Load(work.path(), ""));
  Fixture f(std::move(opts));
  constexpr int kWriters = 4;
  constexpr int kNotes = 25;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto queue = f.agent->memoryQueue();
      for (int i = 0; i < kNotes; ++i)
        queue->QueueMemory("note " + std::to_string(w) + "-" + std::to_string(i));
      writing--;
    });
  }
  std::multiset<std::string> shown;
  while (writing.load() > 0) {
    for (auto& note : f.ctl->MemoryNotes().drainPending()) shown.insert(std::move(note));
    EXPECT_NE(f.ctl->Memory(), nullptr);
  }
  for (auto& t : writers) t.join();
  // Takes the notes queued between the loop's last drain and the end of the writers.
  for (auto& note : f.ctl->MemoryNotes().drainPending()) shown.insert(std::move(note));
  EXPECT_EQ(shown.size(), size_t{kWriters * kNotes});
  // One note lost and another shown twice would still give 4 * 25 = 100, so distinctness is
  // checked too.
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), shown.size());
}

}  // namespace
}  // namespace kestrune::control
