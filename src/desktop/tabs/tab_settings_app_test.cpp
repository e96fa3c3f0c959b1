// The per-tab settings inside the App: a model picked on the page once the working
// runtime started, against real controllers built over a loopback model service.
#include <gtest/gtest.h>

#include "desktop/app/app.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_settings_test_util.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using testing::TabSettingsTest;

// The working runtime's start gives the tabs' controllers the context they are built
// and run in, so a model picked on the page rebuilds the tab's controller.
TEST_F(TabSettingsTest, TheModelPickedOnThePageTakesEffectOnceTheRuntimeStarted) {
  WriteUserConfig(Other() + "[desktop]\nprovider_access = []\n");
  AppServices services = AppServices::StandIns();
  services.island = island_;
  services.restore_tabs = [] {};  // the tab made below is the only one
  app_ = std::make_unique<App>(std::move(services));
  app_->Startup(window_);
  app_->StartAuthenticatedRuntime();
  auto tab = Tab();
  auto first = tab->ctrl;

  auto methods = app_->Methods();
  auto set = methods.at("SetModelForTab")(Context::Background(), Json::array({tab->id, "other/m"}));
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(tab->settings.model, "other/m");
  EXPECT_NE(tab->ctrl, first);
  app_->ShutdownForExit();
}

}  // namespace
}  // namespace kestrune::desktop
