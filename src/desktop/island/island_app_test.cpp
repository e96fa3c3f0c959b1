// The island inside the real App: project tabs whose controllers the App builds over a
// loopback model service, their events reaching the island through the tabs' own
// sinks, and the states the window reads from state.json; a closed tab's task leaving
// at once; and tabs closed while their controllers emit.
#include <gtest/gtest.h>

#include <thread>

#include "control/rewind_plans.h"
#include "control/service_records.h"
#include "control/session_destroy.h"
#include "desktop/app/tab_ends.h"
#include "desktop/core/lock_order.h"
#include "desktop/island/island_host.h"
#include "desktop/island/island_page.h"
#include "desktop/island/island_runtime.h"
#include "desktop/app/runtime_test_util.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_registry_test_peer.h"

namespace kestrune::desktop {

// Holds the App lock as a close or a rebind does.
class IslandTestPeer {
 public:
  template <class F>
  static void UnderAppLock(App& app, F&& f) {
    LockRankGuard rank(LockRank::kApp);
    std::unique_lock lock(TabRegistryTestPeer::Mutex(app.tab_registry()));
    f();
  }
};

namespace testing {
namespace {

// Every snapshot the island wrote, in order.
struct IslandStates {
  std::mutex mu;
  std::vector<DynamicIslandSnapshotView> seen;
  std::vector<DynamicIslandSnapshotView> All() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Sends reasoning events through sink from a thread of its own until it goes out of
// scope. The stop and join are the destructor's, so a failed assertion or a throw on
// the way ends the test with its message instead of the program on a joinable thread.
std::jthread EmitUntilDone(event::SinkPtr sink) {
  return std::jthread([sink = std::move(sink)](std::stop_token stop) {
    event::Event e;
    e.kind = event::Kind::kReasoning;
    while (!stop.stop_requested()) sink->Emit(e);
  });
}

struct IslandStatesHolder {
  std::shared_ptr<IslandStates> states = std::make_shared<IslandStates>();
};

class IslandAppTest : public IslandStatesHolder, public RuntimeTest {
 protected:
  IslandAppTest() : RuntimeTest(Services(states)) {
    WriteUserConfig();
    // The island as the working runtime starts it (that it starts there, once, is the
    // lifecycle tests'); the tabs' restore, which would race the tabs made here, stays out.
    app_->services().island->Start(window_);
  }
  static AppServices Services(std::shared_ptr<IslandStates> states) {
    AppServices s = AppServices::Program();
    IslandRuntimeOptions o;
    o.build_mode = "enabled";
    o.child_command = std::vector<std::string>{};
    o.committed = [states](const DynamicIslandSnapshotView& v) {
      std::lock_guard lock(states->mu);
      states->seen.push_back(v);
    };
    s.island = NewDynamicIslandRuntime(std::move(o));
    return s;
  }
  Json StateFile() {
    auto paths = CurrentDesktopRuntimePaths();
    EXPECT_TRUE(paths.has_value());
    return Json::parse(fileutil::testing::ReadFileOrDie(
        ResolveDynamicIslandPaths(paths.has_value() ? paths->state_root : "", "").state_path));
  }
  // The lifecycles a tab's task went through, each once in order.
  std::vector<std::string> Lifecycles(const std::string& tab_id) {
    std::vector<std::string> out;
    for (const auto& s : states->All())
      if (s.tab_id == tab_id && (out.empty() || out.back() != s.lifecycle)) out.push_back(s.lifecycle);
    return out;
  }
};

TEST_F(IslandAppTest, ATurnsEventsMoveItsTaskToCompleted) {
  auto tab = BuiltTab(StoredSession("s1.jsonl"));
  ASSERT_TRUE(tab->ctrl);
  server_.Push(boot::testing::TextReply("all done"));
  tab->ctrl->Submit("say it");
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  const std::vector<std::string> seen = Lifecycles(tab->id);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "running");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "finalizing"), seen.end());
  EXPECT_EQ(seen.back(), "completed");
  Json s = StateFile();
  EXPECT_EQ(s["tabId"], tab->id);
  EXPECT_EQ(s["lifecycle"], "completed");
  EXPECT_EQ(s["outcome"], "succeeded");
  EXPECT_EQ(s["badge"], "✓");
  EXPECT_EQ(s["projectName"], std::filesystem::path(work_.path()).filename().string());
  EXPECT_EQ(s["bindingId"], EventIdentitySnapshot(tab.get()).second);
}

TEST_F(IslandAppTest, AnApprovalShowsWaitingAndClosingTheTabDropsItsTask) {
  auto other = BuiltTab(StoredSession("s0.jsonl"));
  auto busy = BusyTab(StoredSession("s1.jsonl"));
  const std::string approval = sink_->approvalID();
  ASSERT_FALSE(approval.empty());
  Json s = StateFile();
  EXPECT_EQ(s["tabId"], busy->id);
  EXPECT_EQ(s["lifecycle"], "waiting");
  EXPECT_EQ(s["state"], "attention");
  EXPECT_EQ(s["badge"], "!");
  EXPECT_EQ(s["pendingKind"], "approval");
  EXPECT_EQ(s["pendingId"], approval);
  EXPECT_EQ(s["canCancel"], true);

  ASSERT_FALSE(app_->tab_ends().closing().CloseTab(busy->id));
  s = StateFile();
  EXPECT_FALSE(s.contains("taskId")) << "the closed tab's task stayed";
  EXPECT_EQ(s["state"], "quiet");
  // The turn goes on detached; its events no longer reach the island.
  busy->ctrl->Cancel();
  ASSERT_TRUE(sink_->WaitFor(event::Kind::kTurnDone));
  EXPECT_FALSE(StateFile().contains("taskId"));
}

// Tabs are closed while their controllers stream events: each event's tab context
// is looked up while closes take the App lock, and nothing waits on another.
TEST_F(IslandAppTest, ClosingTabsWhoseControllersEmitDoesNotStall) {
  std::vector<std::shared_ptr<WorkspaceTab>> tabs;
  for (int i = 0; i < 3; ++i) tabs.push_back(BuiltTab(StoredSession("c" + std::to_string(i) + ".jsonl")));
  std::vector<std::jthread> emitters;
  for (const auto& tab : tabs) emitters.push_back(EmitUntilDone(tab->sink));
  for (size_t i = 0; i + 1 < tabs.size(); ++i) {
    const Error closed = app_->tab_ends().closing().CloseTab(tabs[i]->id);
    ASSERT_FALSE(closed) << closed.Text();
  }
  emitters.clear();
  EXPECT_FALSE(StateFile().contains("taskId"));
}

// A tab moved to another session while its turn waits: the turn goes on detached
// under the old binding, and the island's poller finds the tab rebound and clears the
// task; events of the old binding no longer reach the island.
TEST_F(IslandAppTest, ARebindWhileTheTurnWaitsClearsItsTask) {
  auto busy = BusyTab(StoredSession("s1.jsonl"));
  ASSERT_EQ(StateFile()["lifecycle"], "waiting");
  const std::string old_binding = EventIdentitySnapshot(busy.get()).second;
  std::jthread emitter = EmitUntilDone(busy->sink);
  const Error rebound = app_->controllers().builds().RebindTabToSessionPath(busy, StoredSession("s2.jsonl"));
  ASSERT_FALSE(rebound) << rebound.Text();
  ASSERT_NE(EventIdentitySnapshot(busy.get()).second, old_binding);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (StateFile().contains("taskId") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  emitter.request_stop();
  emitter.join();
  EXPECT_FALSE(StateFile().contains("taskId")) << "awaited the poller's clear of the rebound tab's task";
}

// An event sent by a thread that holds the App lock finds no tab rather than waiting
// for the lock it holds itself.
TEST_F(IslandAppTest, AnEventUnderTheAppLockIsLetGoWithoutWaiting) {
  auto busy = BusyTab(StoredSession("s1.jsonl"));
  const std::string binding = EventIdentitySnapshot(busy.get()).second;
  const uint64_t generation = StateFile()["generation"].get<uint64_t>();
  DynamicIslandTabContext c;
  IslandTestPeer::UnderAppLock(*app_, [&] {
    c = app_->island_page().IslandTabContext(busy->id);
    event::Event e;
    e.kind = event::Kind::kTurnStarted;
    app_->services().island->HandleEvent(busy->id, binding, e);
  });
  EXPECT_EQ(c.tab_id, busy->id);
  EXPECT_EQ(c.binding_id, "");
  EXPECT_EQ(c.ctrl, nullptr);
  EXPECT_EQ(StateFile()["generation"].get<uint64_t>(), generation);
  // Outside the lock the same tab is found whole.
  c = app_->island_page().IslandTabContext(busy->id);
  EXPECT_EQ(c.binding_id, binding);
  EXPECT_TRUE(c.status.PendingPrompt);
  EXPECT_EQ(c.project_name, std::filesystem::path(work_.path()).filename().string());
}

}  // namespace
}  // namespace testing
}  // namespace kestrune::desktop
