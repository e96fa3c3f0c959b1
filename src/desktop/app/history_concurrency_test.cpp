// History pages read while a tab's turn streams, and a submission racing a rebind:
// the page reads its snapshot under the controller's own locks, and a submission
// waits for the rebind's controller lock and then reaches the new controller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "desktop/app/history_real_owners_test_util.h"
#include "desktop/app/session_history.h"
#include "desktop/app/session_pages.h"
#include "desktop/app/session_resume.h"
#include "desktop/sessions/history_pages.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;

class HistoryConcurrencyTest : public testing::HistoryOwnersTest {};

TEST_F(HistoryConcurrencyTest, PagesWhileTurnsStreamAndSubmissionsRaceARebind) {
  server_.Push(TextReply("streamed answer"));
  OpenTab("tab_1");
  ASSERT_NE(tab_->ctrl, nullptr) << tab_->build.startup_err;
  ASSERT_TRUE(Turn("tab_1", "warm up"));
  const std::string first = tab_->ctrl->SessionPath();
  const std::string other = tab_->ctrl->SessionDir() + "/other.jsonl";
  {
    provider::Message m;
    m.role = "user";
    m.content = "waiting here";
    ASSERT_FALSE(agent::Save(*agent::NewSessionWithMessages({m}), other));
  }

  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::atomic<int> refused{0}, reached{0};
  std::thread reader, submitter;
  // A failed assertion below returns while the threads run; joining them here lets the
  // failure be reported instead of ending the process on a joinable thread.
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::thread& reader;
    std::thread& submitter;
    ~JoinAtExit() {
      if (submitter.joinable()) submitter.join();
      stop = true;
      if (reader.joinable()) reader.join();
    }
  } join_at_exit{stop, reader, submitter};
  reader = std::thread([&] {
    while (!stop) {
      HistoryPage page = app_->session_pages().history().HistoryPageForTab("tab_1", 0, 60);
      (void)app_->session_pages().history().HistoryCheckpointTurnsForTab("tab_1");
      if (page.total_turns > 0) ++pages;
    }
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Turn("tab_1", "turn " + std::to_string(i)));

  // Submissions from another thread while the tab moves between its two sessions:
  // each either reaches a controller the tab holds then or is refused as not ready.
  submitter = std::thread([&] {
    for (int i = 0; i < 20; ++i) {
      Error err = app_->turns().SubmitToTab("tab_1", "racing " + std::to_string(i));
      (err ? refused : reached)++;
      if (auto ctrl = app_->tab_registry().CtrlByTabID("tab_1"))
        testing::WaitUntil([&] { return !ctrl->Running(); });
    }
  });
  for (int i = 0; i < 4; ++i) {
    auto got = app_->session_pages().resume().ResumeSessionForTab("tab_1", i % 2 == 0 ? other : first);
    ASSERT_TRUE(got || got.error().Text() == "current session runtime cannot be detached") << got.error().Text();
  }
  submitter.join();
  stop = true;
  reader.join();
  EXPECT_GT(pages.load(), 0);
  EXPECT_EQ(refused + reached, 20);
  app_->tab_steps().WaitTabTasks();
  // Every detached runtime finishes its turn and leaves.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return app_->tab_registry().DetachedRuntime(first) == nullptr &&
           app_->tab_registry().DetachedRuntime(other) == nullptr;
  }));
}

}  // namespace
}  // namespace kestrune::desktop
