// Tab setting changes beside the tab's other users: submissions that hold the tab's
// controller lock, and a second change of the same tab.
#include <gtest/gtest.h>

#include <future>

#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"
#include "event/event.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;
using TabSettingsTest = testing::TabAgentSettingsTest;

TEST_F(TabSettingsTest, ARebuildWaitsForASubmissionAndForAnotherRebuild) {
  WriteUserConfig(Efforts());
  auto tab = Tab();
  auto before = tab->ctrl;
  std::shared_lock submission(tab->controller_mu);
  auto effort = std::async(std::launch::async,
                           [&] { return tabs_->tab_agent_settings().SetEffortForTab(tab->id, "high"); });
  auto token = std::async(std::launch::async,
                          [&] { return tabs_->tab_agent_settings().SetTokenModeForTab(tab->id, "economy"); });
  // Neither may start while the submission holds the lock.
  EXPECT_EQ(effort.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(token.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(tab->ctrl, before);
  submission.unlock();
  ASSERT_EQ(effort.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(token.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(effort.get());
  EXPECT_FALSE(token.get());
  // One after the other: the second kept what the first stored.
  std::shared_lock lock(tab->controller_mu);
  EXPECT_NE(tab->ctrl, before);
  EXPECT_EQ(tab->settings.effort, std::optional<std::string>("high"));
  EXPECT_EQ(tab->settings.token_mode, "economy");
}

}  // namespace
}  // namespace kestrune::desktop
