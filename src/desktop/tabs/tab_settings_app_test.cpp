// The per-tab settings inside the App: a model picked on the page once the working
// runtime started, against real controllers built over a loopback model service.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <shared_mutex>
#include <thread>

#include "agent/store/lease.h"
#include "desktop/app/app.h"
#include "desktop/app/tab_settings_test_util.h"
#include "desktop/core/runtime_paths.h"
#include "desktop/sessions/tab_binding.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_turns.h"
#include "desktop/tabs/tabs_file.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop {
namespace {

using boot::testing::TextReply;
using testing::TabSettingsTest;
using testing::WaitUntil;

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


// "/new" typed just before the program ends, its move not followed by the tab yet (the
// follow-up waits behind a reader of the tab's controller): the shutdown follows it,
// so the tabs file names the session the person was in and the next start opens the
// tab there, and neither session's writer lease is left held.
TEST_F(TabSettingsTest, ANewSessionTypedJustBeforeShutdownIsWhereTheTabOpensAgain) {
  WriteUserConfig();
  AppServices services = AppServices::StandIns();
  services.island = island_;
  services.restore_tabs = [] {};
  app_ = std::make_unique<App>(std::move(services));
  app_->Startup(window_);
  app_->StartAuthenticatedRuntime();
  server_.Script({TextReply("first answer")});
  auto tab = Tab();
  ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "first"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& m : tab->ctrl->History())
      if (m.role == "assistant") return !tab->ctrl->RuntimeStatus().Running;
    return false;
  }));
  const std::string old_path = tab->ctrl->SessionPath();
  std::promise<void> taken, let_go;
  std::thread reader([&, go = let_go.get_future()] {
    std::shared_lock hold(tab->controller_mu);
    taken.set_value();
    go.wait();
  });
  taken.get_future().wait();
  ASSERT_FALSE(app_->turns().SubmitToTab(tab->id, "/new"));
  ASSERT_TRUE(WaitUntil([&] { return tab->ctrl->SessionPath() != old_path; }));
  const std::string moved = tab->ctrl->SessionPath();
  app_->ShutdownForExit();
  let_go.set_value();
  reader.join();

  auto paths = CurrentDesktopRuntimePaths();
  ASSERT_TRUE(paths) << paths.error().Text();
  std::ifstream in(paths->state_root + "/" + std::string(kTabsFileName));
  const DesktopTabsFile file =
      DecodeTabsFile(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_EQ(file.tabs.size(), 1u);
  EXPECT_EQ(CanonicalTabSessionPath(file.tabs[0].session_path), CanonicalTabSessionPath(moved))
      << "left " << old_path;
  app_->tab_steps().WaitTabTasks();
  EXPECT_TRUE(agent::TryAcquireSessionLease(moved)) << "the session moved to is not held after the end";
  EXPECT_TRUE(agent::TryAcquireSessionLease(old_path)) << "nor the one left";
}

}  // namespace
}  // namespace kestrune::desktop
