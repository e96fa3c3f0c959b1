// Submissions racing a provider's removal and student-mode switches of their tab:
// each waits for the tab's controller lock and reaches the controller in place after
// the change, never one that is being closed, so no accepted turn is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/tab_settings_test_util.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using testing::TabSettingsTest;
using testing::WaitUntil;

class TabRetargetRaceTest : public TabSettingsTest {};

TEST_F(TabRetargetRaceTest, SubmissionsReachTheControllerInPlace) {
  WriteUserConfig(Other());
  auto tab = Tab("loop/m");
  ASSERT_FALSE(app_->SetActiveTab(tab->id));
  app_->Startup(window_);
  server_.Push(TextReply("ok"));
  constexpr int kTurns = 12;
  std::atomic<bool> done{false};
  std::vector<std::string> accepted, refused;
  std::thread submitter([&] {
    for (int i = 0; i < kTurns; ++i) {
      const std::string text = "turn " + std::to_string(i);
      Error err = app_->SubmitToTab(tab->id, text);
      if (err) {
        refused.push_back(err.Text());
      } else {
        accepted.push_back(text);
      }
      // The next turn only once this one is over (or never started).
      WaitUntil([&] {
        auto ctrl = app_->CtrlByTabID(tab->id);
        return ctrl && !ControllerHasActiveRuntimeWork(ctrl.get());
      });
    }
    done = true;
  });
  // Each change is asked again while the tab is busy.
  auto until_idle = [&](const std::function<Error()>& change, const std::string& busy) {
    for (;;) {
      Error err = change();
      if (!err || err.Text() != busy) return err;
      std::this_thread::yield();
    }
  };
  const std::string busy_student =
      "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing "
      "student mode";
  bool student = false;
  int switches = 0;
  Error removed;
  while (!done) {
    if (switches == 3)
      removed = until_idle([&] { return app_->DeleteProvider("loop"); },
                           "finish or cancel active work using \"loop\" before deleting the provider");
    student = !student;
    Error err = until_idle([&] { return app_->SetStudentModeForTab(tab->id, student); }, busy_student);
    if (err && err.Text() != "workspace is still starting") ADD_FAILURE() << err.Text();
    ++switches;
    app_->WaitTabTasks();
  }
  submitter.join();
  if (switches <= 3) removed = app_->DeleteProvider("loop");
  app_->WaitTabTasks();
  EXPECT_GE(switches, 4) << "the removal raced the turns";
  EXPECT_FALSE(accepted.empty());
  EXPECT_FALSE(removed) << removed.Text();
  for (const auto& r : refused) EXPECT_EQ(r, "workspace is still starting");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_EQ(tab->model, "other/m");
  std::vector<std::string> history = History(*tab);
  for (const auto& text : accepted)
    EXPECT_NE(std::find(history.begin(), history.end(), text), history.end()) << text << " was lost";
}

}  // namespace
}  // namespace kestrune::desktop
