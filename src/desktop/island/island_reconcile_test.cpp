// The island's reconcile pollers under a fake clock: when they look at the controller,
// that one runs per task, and what a check finds and does; and dropping the tasks of
// tabs that went away.
#include <gtest/gtest.h>

#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/island/island_test_util.h"

namespace kestrune::desktop {
namespace {

using event::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::IslandEvent;
using testing::IslandRig;
using testing::IslandRunning;

// The poller looks at 0.75, 2.25, 5.25 and 10.25 s, then every 5 s, and ends at the
// hour; one runs per task, and a new one may start after the first ended.
TEST(IslandReconcile, ThePollerChecksOnItsBackOffAndEndsAfterAnHour) {
  IslandRig rig;
  rig.AddTab("t1");
  rig.Emit("t1", Kind::kTurnStarted);
  // Further events while it runs start no second poller.
  rig.Emit("t1", Kind::kReasoning);
  rig.Emit("t1", Kind::kMessage);
  auto checks = [&] { return rig.TimerLookups("t1"); };
  int64_t at = 0;  // milliseconds since the poller started
  auto to = [&](int64_t ms) {
    rig.Advance(milliseconds(ms - at));
    at = ms;
  };
  for (int64_t due : {750, 2250, 5250, 10250, 15250, 20250}) {
    to(due - 1);
    const int before = checks();
    to(due);
    EXPECT_EQ(checks(), before + 1) << "a check at " << due << " ms";
  }
  EXPECT_EQ(checks(), 6);
  // Up to the hour every 5 s: 15.25 s to 3595.25 s is 717 checks.
  while (at < 3600 * 1000) to(std::min<int64_t>(at + 5000, 3600 * 1000));
  EXPECT_EQ(checks(), 4 + 717);
  rig.AdvanceBy(seconds(60), seconds(5));
  EXPECT_EQ(checks(), 4 + 717) << "checked after the hour";
  // The task is still running by its controller: a new event starts a new poller.
  rig.Emit("t1", Kind::kReasoning);
  rig.Advance(milliseconds(750));
  EXPECT_EQ(checks(), 4 + 718);
}

struct IslandReconcileCase {
  std::string name;
  std::vector<event::Event> events;
  // What changes on the tab after the first check found it running.
  std::function<void(IslandRig&, testing::IslandFakeCtrl&)> change;
  bool cleared;
};

TEST(IslandReconcile, ACheckClearsWhatTheControllerHasLeftBehind) {
  event::Event approval = IslandEvent(Kind::kApprovalRequest);
  approval.approval.id = "ap1";
  event::Event retry = IslandEvent(Kind::kTurnDone);
  retry.err = Error::New("network");
  retry.can_resume = true;
  auto idle = [](IslandRig&, testing::IslandFakeCtrl& c) { c.SetStatus({}); };
  const std::vector<IslandReconcileCase> cases = {
      {"a prompt answered elsewhere", {IslandEvent(Kind::kTurnStarted), approval}, idle, true},
      {"a prompt still pending",
       {IslandEvent(Kind::kTurnStarted), approval},
       [](IslandRig&, testing::IslandFakeCtrl& c) {
         auto st = IslandRunning();
         st.PendingPrompt = true;
         c.SetStatus(st);
       },
       false},
      {"a missed turn-done", {IslandEvent(Kind::kTurnStarted), IslandEvent(Kind::kReasoning)}, idle, true},
      {"a resumable failure", {IslandEvent(Kind::kTurnStarted), retry}, idle, false},
      {"a rebound tab",
       {IslandEvent(Kind::kTurnStarted)},
       [](IslandRig& r, testing::IslandFakeCtrl&) { r.SetBinding("t1", "b2"); },
       true},
      {"another turn of the controller",
       {IslandEvent(Kind::kTurnStarted)},
       [](IslandRig&, testing::IslandFakeCtrl& c) { c.SetStatus(IslandRunning(2, "s2")); },
       true},
  };
  for (const IslandReconcileCase& c : cases) {
    SCOPED_TRACE(c.name);
    IslandRig rig;
    auto ctrl = rig.AddTab("t1");
    for (const event::Event& e : c.events) rig.Emit("t1", e);
    rig.Advance(milliseconds(750));
    ASSERT_EQ(rig.TimerLookups("t1"), 1);
    EXPECT_EQ(rig.State()["taskId"], "t1:b1:1") << "cleared while its controller still ran it";
    c.change(rig, *ctrl);
    rig.Advance(milliseconds(1500));  // the next check
    EXPECT_EQ(rig.TimerLookups("t1"), 2);
    EXPECT_EQ(rig.State().contains("taskId"), !c.cleared);
    if (c.cleared) {
      EXPECT_EQ(rig.State()["state"], "quiet");
    }
    // A resumable task outlives any number of checks.
    if (!c.cleared) {
      rig.AdvanceBy(seconds(30), seconds(1));
      EXPECT_EQ(rig.State()["taskId"], "t1:b1:1");
    }
  }
}

TEST(IslandReconcile, InvalidatingTabsDropsTheirTasksAndAlwaysRewritesTheState) {
  IslandRig rig;
  rig.AddTab("t1");
  rig.AddTab("t2");
  rig.Emit("t1", Kind::kTurnStarted);
  rig.Emit("t2", Kind::kTurnStarted);
  const uint64_t g = rig.Generation();
  rig.island().InvalidateTabs({"", "  ", "\t"});
  EXPECT_EQ(rig.Generation(), g) << "blank ids only: nothing to do";
  rig.island().InvalidateTabs({"t9"});
  EXPECT_EQ(rig.Generation(), g + 1) << "a tab without tasks still rewrites state.json";
  EXPECT_EQ(rig.State()["tabId"], "t1");
  rig.island().InvalidateTabs({"t1"});
  EXPECT_EQ(rig.State()["tabId"], "t2");
  // The dropped task's poller finds nothing at its check, and the tab's next event
  // makes a task afresh.
  rig.Advance(milliseconds(750));
  rig.Emit("t1", Kind::kReasoning);
  EXPECT_EQ(rig.State()["tabId"], "t1");
  EXPECT_EQ(rig.State()["state"], "crystallizing");
}

}  // namespace
}  // namespace kestrune::desktop
