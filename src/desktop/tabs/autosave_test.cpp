#include "desktop/tabs/autosave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "desktop/core/state_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/sessions/session_stub_test.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_persistence.h"
#include "desktop/tabs/tab_sink_test_util.h"
#include "desktop/tabs/tab_snapshots.h"
#include "desktop/tabs/tab_steps.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// A session whose saves wait for the test's word and fail as told.
class SavingSession : public testing::StubSession {
 public:
  Error Snapshot() override {
    std::unique_lock lock(mu_);
    ++passes_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return !hold_; });
    return failing_ ? Error::New("disk full") : Error{};
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void Fail(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  bool WaitPasses(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return passes_ >= n; });
  }
  int passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  bool hold_ = false;
  bool failing_ = false;
};

class AutosaveTest : public testing::PrivateRootsTest {
 protected:
  AutosaveTest() {
    tab_->id = "tab_1";
    tab_->ctrl = session_;
    tabs_.tab_steps().AddTab(tab_);
  }
  // The tab owners' seams, with their autosave's pauses and notices kept instead of
  // slept and announced.
  TabSeams Seams() {
    TabSeams seams;
    seams.pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    seams.notice = [this](WorkspaceTab&, event::Level, const std::string& text) {
      std::lock_guard lock(mu_);
      notices_.push_back(text);
    };
    return seams;
  }
  ~AutosaveTest() override { tabs_.tab_persistence().snapshots().QuiesceTabAutosave(tab_); }

  bool WaitIdle() {
    return tab_->autosave.WaitIdleFor(60s);
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  std::shared_ptr<SavingSession> session_ = std::make_shared<SavingSession>();
  std::shared_ptr<WorkspaceTab> tab_ = std::make_shared<WorkspaceTab>();
  testing::TabOwners tabs_{{.sessions = NewDesktopSessions(), .seams = Seams()}};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<std::string> notices_;
};

TEST_F(AutosaveTest, TurnsThatEndDuringASaveGiveExactlyOneMorePass) {
  session_->Hold(true);
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  ASSERT_TRUE(session_->WaitPasses(1));
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  session_->Hold(false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(session_->passes(), 2);
  EXPECT_TRUE(pauses().empty());
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_unknown");  // no such tab: nothing
  EXPECT_EQ(session_->passes(), 2);
}

TEST_F(AutosaveTest, ThreeFailuresPauseAndStopUntilTheNextTurn) {
  session_->Fail(true);
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  ASSERT_TRUE(session_->WaitPasses(3));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(session_->passes(), 3);
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{100ms, 250ms}));
  auto notices = [&] {
    std::lock_guard lock(mu_);
    return notices_;
  };
  // Told once for the failure, not once per attempt; the tab's record says it holds.
  EXPECT_EQ(notices(), std::vector<std::string>{"Session autosave failed: disk full"});
  EXPECT_TRUE(tab_->autosave.Unsaved().has_value());
  // The next turn starts afresh, with the failure count at zero; the failure still
  // holds, and was told already.
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  ASSERT_TRUE(session_->WaitPasses(6));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(session_->passes(), 6);
  EXPECT_EQ(pauses().size(), 4u);
  EXPECT_EQ(notices().size(), 1u);
  // A save that succeeds ends the failure: the next one is told anew.
  session_->Fail(false);
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  ASSERT_TRUE(session_->WaitPasses(7));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_FALSE(tab_->autosave.Unsaved().has_value());
  session_->Fail(true);
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  ASSERT_TRUE(session_->WaitPasses(10));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(notices().size(), 2u);
  EXPECT_TRUE(tab_->autosave.Unsaved().has_value());
}

TEST_F(AutosaveTest, QuiescingWaitsForTheRunningSaveAndStopsLaterOnes) {
  session_->Hold(true);
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  ASSERT_TRUE(session_->WaitPasses(1));
  // Asks for one more pass, which closing cancels.
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  std::atomic<bool> quiesced{false};
  std::thread closer([&] {
    tabs_.tab_persistence().snapshots().QuiesceTabAutosave(tab_);
    quiesced = true;
  });
  // Release the save only once the closer has begun: before that, the pass asked for
  // is one the tab still owes.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return tab_->autosave.Closing();
  }));
  EXPECT_FALSE(quiesced.load());  // still waiting for the running save
  session_->Hold(false);
  closer.join();
  EXPECT_TRUE(quiesced.load());
  tabs_.tab_persistence().snapshots().ScheduleTabSnapshot("tab_1");
  EXPECT_TRUE(WaitIdle());
  EXPECT_EQ(session_->passes(), 1);
}

}  // namespace
}  // namespace kestrune::desktop
