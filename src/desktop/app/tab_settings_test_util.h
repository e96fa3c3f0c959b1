// The tab settings tests' fixture inside the App: the tab settings fixture
// (tab_agent_settings_test_util.h) over a real App whose floating status window is
// the recording stand-in.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "desktop/app/app.h"
#include "desktop/core/services.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"

namespace kestrune::desktop::testing {

class TabSettingsTest : public TabSettingsTestOver<App> {
 protected:
  TabSettingsTest() { MakeApp(Seams()); }
  // app_: a new App with the seams, in place of one that has built no tab yet.
  void MakeApp(TabSeams seams) {
    AppServices services = AppServices::StandIns();
    services.island = island_;
    services.tab_seams = std::move(seams);
    owners_ = std::make_unique<App>(std::move(services));
    static_cast<AppTabHost&>(owners_->tab_host()).SetRuntimeContext(Context::Background());
    owners_->services().sessions->AddProject(work_.path());
  }

  std::unique_ptr<App>& app_ = owners_;
};

}  // namespace kestrune::desktop::testing
