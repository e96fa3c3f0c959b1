#include <gtest/gtest.h>

#include <thread>

#include "control/controller.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_repair_test_util.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

class TabRepairRaceTest : public testing::RepairTest {};

// Two submissions find a rebuild due at once: each goes through the repair under its
// read hold and then reads the controller again; neither may reach the closed one.
TEST_F(TabRepairRaceTest, SubmissionsRacingARepairNeverReachTheClosedController) {
  auto tab = BuiltTab();
  auto old = tab->ctrl.get();
  tab->session_path = OtherSession();
  std::vector<const control::SessionAPI*> used(2);
  std::vector<std::string> errs(2);
  std::vector<std::thread> submitters;
  for (int i = 0; i < 2; ++i)
    submitters.emplace_back([&, i] {
      std::shared_lock hold(tab->controller_mu);
      if (Error err = tabs_.controllers().builds().RepairTabWorkspaceUnderReadHold(tab, hold))
        errs[i] = err.Text();
      used[i] = tab->ctrl.get();
      if (used[i]) (void)used[i]->RuntimeStatus();  // what a submission does first
    });
  for (auto& t : submitters) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errs[i], "");
    ASSERT_NE(used[i], nullptr);
    EXPECT_NE(used[i], old);
    EXPECT_EQ(used[i]->WorkspaceRoot(), other_.path());
  }
  EXPECT_EQ(used[0], used[1]);  // one rebuild
}

}  // namespace
}  // namespace kestrune::desktop
