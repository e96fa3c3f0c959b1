// A runtime passed from holder to holder while its controller's events keep coming:
// every event finds the holder of the moment, and nothing races (run under
// ThreadSanitizer as well).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/tabs/detached_runtimes.h"
#include "desktop/tabs/tab_runtime_test_util.h"
#include "desktop/tabs/tab_runtimes.h"
#include "event/event.h"

namespace kestrune::desktop::testing {
namespace {

using RuntimeStressTest = TabRuntimeTest;

// Three threads emit through one sink and look the path up in the registry, while the main thread
// detaches the runtime and attaches it to a new tab 40 times.
TEST_F(RuntimeStressTest, EventsFollowTheRuntimeThroughDetachAndReattachment) {
  const std::string path = work_.Join("s.jsonl");
  auto holder = ProjectTab(path);
  holder->ctrl = std::make_shared<PathSession>(path);
  holder->telemetry = DirtyRecord();
  // The sink is taken once and never replaced, while holder is reassigned in each round. The
  // emitters capture the sink by reference, so this variable must stay unchanged while they run.
  auto sink = holder->sink;

  std::atomic<bool> stop{false};
  std::atomic<int> emitted{0};
  std::vector<std::thread> emitters;
  for (int i = 0; i < 3; ++i) {
    emitters.emplace_back([&] {
      event::Event usage;
      usage.kind = event::Kind::kUsage;
      usage.usage = provider::Usage{};
      usage.usage->prompt_tokens = 1;
      while (!stop.load()) {
        sink->Emit(usage);
        (void)tabs_->tab_registry().DetachedRuntime(path);
        ++emitted;
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(tabs_->tab_runtimes().detached().DetachSessionRuntime(holder)) << round;
    ASSERT_EQ(tabs_->tab_registry().DetachedRuntime(path), holder);
    auto next = ProjectTab(path);
    ASSERT_TRUE(tabs_->tab_runtimes().detached().AttachExistingSessionRuntime(next, path, &window_)) << round;
    // The sink came from the very first tab, yet it now routes to the newest one: it travels with
    // the runtime.
    ASSERT_EQ(sink->EventRouteSnapshot().tab_id, next->id);
    holder = next;
  }
  // The rounds may end before the emitters have done much, so more than 100 events are awaited
  // before stopping.
  ASSERT_TRUE(WaitUntil([&] { return emitted.load() > 100; }));
  stop = true;
  for (auto& t : emitters) t.join();
  EXPECT_EQ(tabs_->tab_registry().EventTabByID(holder->id), holder);
  EXPECT_EQ(tabs_->tab_registry().DetachedRuntime(path), nullptr);
  // ProjectTab ran 41 times, once before the loop and 40 times in it, and one tab is left.
  EXPECT_EQ(tabs_->tab_registry().OrderedTabs().size(), 1u)
      << "each holder left the list as the next took over";
}

}  // namespace
}  // namespace kestrune::desktop::testing
