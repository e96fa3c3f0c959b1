// Submissions racing a provider's removal and student-mode switches of their tab:
// each waits for the tab's controller lock and reaches the controller in place after
// the change, never one that is being closed, so no accepted turn is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/session_api.h"
#include "desktop/app/settings_ends_test_util.h"
#include "desktop/settings/providers_page.h"
#include "desktop/settings/settings_area.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using testing::SettingsEndsTest;
using testing::WaitUntil;

class TabRetargetRaceTest : public SettingsEndsTest {};

TEST_F(TabRetargetRaceTest, SubmissionsReachTheControllerInPlace) {
  WriteUserConfig(Other());
  auto tab = Tab("loop/m");
  ASSERT_FALSE(app_->tab_runtimes().opening().SetActiveTab(tab->id));
  app_->Startup(window_);
  server_.Push(TextReply("ok"));
  // Turns go in one after the other for as long as the changes below go on.
  std::atomic<bool> changes_done{false};
  std::vector<std::string> accepted, refused;
  std::thread submitter([&] {
    for (int i = 0; !changes_done || i < 2; ++i) {
      const std::string text = "turn " + std::to_string(i);
      Error err = app_->turns().SubmitToTab(tab->id, text);
      if (err) {
        refused.push_back(err.Text());
      } else {
        accepted.push_back(text);
      }
      // The next turn only once this one is over (or never started).
      WaitUntil([&] {
        auto ctrl = app_->tab_registry().CtrlByTabID(tab->id);
        return ctrl && !ControllerHasActiveRuntimeWork(ctrl.get());
      });
    }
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
  auto student = [&](bool on) {
    Error err = until_idle([&] { return app_->tab_agent_settings().SetStudentModeForTab(tab->id, on); },
                           busy_student);
    EXPECT_FALSE(err) << err.Text();
    app_->tab_steps().WaitTabTasks();
  };
  student(true);
  student(false);
  Error removed = until_idle([&] { return app_->settings().providers().DeleteProvider("loop"); },
                             "finish or cancel active work using \"loop\" before deleting the provider");
  EXPECT_FALSE(removed) << removed.Text();
  app_->tab_steps().WaitTabTasks();
  student(true);
  student(false);
  changes_done = true;
  submitter.join();
  app_->tab_steps().WaitTabTasks();
  EXPECT_FALSE(accepted.empty());
  for (const auto& r : refused) EXPECT_EQ(r, "workspace is still starting");
  ASSERT_NE(tab->ctrl, nullptr);
  EXPECT_EQ(tab->settings.model, "other/m");
  std::vector<std::string> history = History(*tab);
  for (const auto& text : accepted)
    EXPECT_NE(std::find(history.begin(), history.end(), text), history.end()) << text << " was lost";
}

}  // namespace
}  // namespace kestrune::desktop
