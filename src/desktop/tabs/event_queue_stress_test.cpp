// Producers racing the drain task and identity rotations racing Emit.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "desktop/core/runtime_event_queue.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_steps.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using testing::WaitUntil;

// Each payload is the pair of producer and sequence number, so the delivery can check every
// producer's order by itself. How the producers interleave is left open.
TEST(RuntimeEventQueueStress, ProducersShareOneDrainTaskAndKeepTheirOrder) {
  constexpr int kProducers = 6, kEach = 2000;
  shell::RecordingWindow window;
  std::atomic<int> in_delivery{0}, overlaps{0}, delivered{0};
  // Neither this nor out_of_order has a lock: they rely on deliveries running one at a time, which
  // overlaps checks. Starting at -1 makes 0 the first number expected.
  std::vector<int> last(kProducers, -1);
  int out_of_order = 0;
  RuntimeEventQueue q;
  q.SetEmit([&](shell::Window*, const std::string&, const Json& payload) {
    if (in_delivery.fetch_add(1) != 0) overlaps++;
    int p = payload[0], seq = payload[1];
    if (seq != last[p] + 1) out_of_order++;
    last[p] = seq;
    in_delivery--;
    delivered++;
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q.Emit(&window, "tick", Json::array({p, i}));
    });
  for (auto& t : producers) t.join();
  // All 12000 deliveries must be in and the drain over before the unlocked counters and the
  // storage are read.
  ASSERT_TRUE(WaitUntil([&] { return delivered.load() == kProducers * kEach && !q.Draining(); }));
  EXPECT_EQ(overlaps.load(), 0) << "one queue never has two drain tasks";
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(q.StorageSlots(), 0u);
}

TEST(RuntimeEventQueueStress, RotationLetsOnlyTheEventInFlightThrough) {
  testing::TabOwners app{{.sessions = NewDesktopSessions()}};
  shell::RecordingWindow window;
  auto tab = std::make_shared<WorkspaceTab>();
  tab->id = "tab_1";
  app.tab_steps().AddTab(tab);
  auto sink = TabEventSink::ForTab(tab.get(), &app, &window);

  std::mutex mu;
  // Maps each binding id to the rotation that introduced it; the sink's first binding is 0.
  std::map<std::string, int> binding_index{{sink->EventRouteSnapshot().binding_id, 0}};
  std::atomic<int> current{0}, delivered{0};
  constexpr int kRotations = 20;
  std::vector<int> stale(kRotations + 1, 0);
  sink->runtime_events().SetEmit([&](shell::Window*, const std::string&, const Json& payload) {
    int now = current.load();
    int j;
    {
      std::lock_guard lock(mu);
      j = binding_index.at(payload["bindingId"].get<std::string>());
    }
    // Counts an event whose binding is older than the rotation already completed, under that
    // rotation's number.
    if (j < now) stale[now]++;
    delivered++;
  });

  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&] {
      event::Event e;
      e.kind = event::Kind::kText;
      e.text = "x";
      while (!stop.load()) sink->Emit(e);
    });
  for (int k = 1; k <= kRotations; ++k) {
    // Fifty more deliveries before each rotation make sure it happens while events are flowing.
    int seen = delivered.load();
    ASSERT_TRUE(WaitUntil([&] { return delivered.load() >= seen + 50; }));
    std::string binding = NewEventIdentity("binding_");
    {
      std::lock_guard lock(mu);
      // Entered before the sink gets the binding, because the delivery looks it up with at(),
      // which throws for an unknown id.
      binding_index[binding] = k;
    }
    sink->SetEventIdentity("session_x", binding);
    // Raised only after SetEventIdentity has returned, so old events delivered during that call
    // are not counted as stale.
    current = k;
  }
  stop = true;
  for (auto& t : producers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return !sink->runtime_events().Draining(); }));
  // One stale event is allowed: the drain task may already have taken it when the identity
  // changed.
  for (int k = 1; k <= kRotations; ++k) EXPECT_LE(stale[k], 1) << "rotation " << k;
  EXPECT_EQ(sink->EventRouteSnapshot().generation, uint64_t(kRotations + 1));
}

}  // namespace
}  // namespace kestrune::desktop
