// The island under load: several tabs stream events while the watcher takes actions,
// settlement timers and reconcile pollers run and the clock moves; every call out of
// the runtime (tab contexts, controllers, the main window, the notice) checks that
// the runtime's lock is not held by its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/island/island_test_util.h"

namespace kestrune::desktop {
namespace {

using event::Kind;
using testing::IslandEvent;
using testing::IslandRig;
using testing::IslandRunning;

TEST(IslandConcurrency, TabsWatcherTimersAndPollersRunTogether) {
  IslandRig rig;
  constexpr int kTabs = 4;
  std::vector<std::shared_ptr<testing::IslandFakeCtrl>> ctrls;
  for (int i = 0; i < kTabs; ++i) ctrls.push_back(rig.AddTab("t" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kTabs; ++i) {
    threads.emplace_back([&, i] {
      const std::string tab = "t" + std::to_string(i);
      uint64_t run = 1;
      const Kind cycle[] = {Kind::kTurnStarted, Kind::kReasoning,       Kind::kToolDispatch,
                            Kind::kToolResult,  Kind::kApprovalRequest, Kind::kToolDispatch,
                            Kind::kMessage,     Kind::kTurnDone};
      for (int round = 0; round < 40 && !stop.load(); ++round) {
        ctrls[i]->SetStatus(IslandRunning(run, "s" + std::to_string(run)));
        for (Kind k : cycle) {
          event::Event e = IslandEvent(k);
          e.tool.name = "bash";
          e.approval.id = "ap" + std::to_string(round);
          if (k == Kind::kTurnDone) e.run_outcome = round % 3 == 0 ? "cancelled" : "completed";
          rig.Emit(tab, e);
        }
        if (round % 5 == 0) rig.SetBinding(tab, "b" + std::to_string(round));
        if (round % 2 == 1) ctrls[i]->SetStatus({});
        ++run;
      }
    });
  }
  // The window's side: actions about whatever is shown.
  threads.emplace_back([&] {
    const char* names[] = {"cancel", "open", "wake", "touch", "expand", "collapse", "silence", "primary"};
    for (int n = 0; n < 200 && !stop.load(); ++n) {
      Json a = rig.ShownAction(names[n % 8]);
      rig.FileAction(std::to_string(n) + ".json", a);
      std::this_thread::yield();
    }
  });
  // Time moves, so that the watcher, the settlements and the pollers all run.
  std::thread clock([&] {
    while (!stop.load()) rig.Advance(std::chrono::milliseconds(120));
  });
  for (auto& t : threads) t.join();
  stop = true;
  clock.join();
  rig.island().InvalidateTabs({"t0", "t1", "t2", "t3"});
  EXPECT_FALSE(rig.State().contains("taskId"));
}

}  // namespace
}  // namespace kestrune::desktop
