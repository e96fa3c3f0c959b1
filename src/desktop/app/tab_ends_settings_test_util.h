// The tab settings tests' fixture over the ends of tabs as the App composes them,
// without the App: the tab settings fixture (tabs/tab_agent_settings_test_util.h) over
// TabEndsOwners (tab_ends_owners_test_util.h), whose floating status window is the
// recording stand-in.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/core/services.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"

namespace kestrune::desktop::testing {

class TabEndsSettingsTest : public TabSettingsTestOver<TabEndsOwners> {
 protected:
  TabEndsSettingsTest() { MakeApp(Seams()); }
  // app_: new owners with the seams, in place of ones that have built no tab yet.
  void MakeApp(TabSeams seams) {
    owners_ = std::make_unique<TabEndsOwners>(TabEndsOwners::Parts{.seams = std::move(seams), .island = island_.get()});
    owners_->tab_host().SetRuntimeContext(Context::Background());
    owners_->sessions().AddProject(work_.path());
  }

  std::unique_ptr<TabEndsOwners>& app_ = owners_;
};

}  // namespace kestrune::desktop::testing
