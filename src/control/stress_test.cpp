// Many submitters, cancels and the autosave at once: every admitted turn ends with
// exactly one turn-done event, and none is emitted while the state lock is held.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "control/test_util.h"

namespace kestrune::control {
namespace {

using testing::Fixture;
using namespace std::chrono_literals;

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
        auto body = [](const Context& ctx) {
          ctx.WaitFor(200us);
          return ctx.Err();
        };
        int r = i % 3 == 0 ? f.ctl->admitGuardedTurnImmediate(body, id)
                           : f.ctl->admitGuardedTurn(body, i % 3 == 1, id);
        if (r == kAccepted || r == kQueued) {
          std::lock_guard lock(mu);
          admitted.insert(id);
        }
      }
    });
  }
  std::thread canceller([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        f.ctl->Cancel();
      } else {
        (void)f.ctl->CancelRun(f.ctl->RuntimeStatus().RunGeneration);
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
  EXPECT_EQ(seen.size(), admitted.size());
  for (const auto& id : admitted) EXPECT_EQ(seen[id], 1) << id;
  EXPECT_EQ(f.sink->violations(), 0);
  f.ctl->QuiesceForeground();
}

}  // namespace
}  // namespace kestrune::control
