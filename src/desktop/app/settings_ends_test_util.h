// The tab settings tests' fixture over the settings and the ends of tabs as the App
// composes them, without the App: the tab settings fixture
// (tabs/tab_agent_settings_test_util.h) over SettingsEndsOwners
// (settings_ends_owners_test_util.h), whose floating status window is the recording
// stand-in.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "desktop/core/services.h"
#include "desktop/app/settings_ends_owners_test_util.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"

namespace kestrune::desktop::testing {

class SettingsEndsTest : public TabSettingsTestOver<SettingsEndsOwners> {
 protected:
  SettingsEndsTest() { MakeApp(Seams()); }
  // app_: new owners with the seams, in place of ones that have built no tab yet.
  void MakeApp(TabSeams seams) { MakeApp(SettingsEndsOwners::Parts{.seams = std::move(seams)}); }
  // app_: new owners of those parts, whose floating window is the recording one.
  void MakeApp(SettingsEndsOwners::Parts parts) {
    parts.island = island_.get();
    owners_ = std::make_unique<SettingsEndsOwners>(std::move(parts));
    owners_->tab_host().SetRuntimeContext(Context::Background());
    owners_->sessions().AddProject(work_.path());
  }

  std::unique_ptr<SettingsEndsOwners>& app_ = owners_;
};

}  // namespace kestrune::desktop::testing
