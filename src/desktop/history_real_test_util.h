// The fixture of the history tests over real tabs of the App (app/
// history_real_owners_test_util.h has it over the owners composed as the App composes
// them): the App's project tab, whose controller's events go through the program's
// tab sink (so the display side files are the program's own) before the test's sink
// sees them.
#pragma once

#include <memory>
#include <utility>

#include "desktop/app/app.h"
#include "desktop/app/history_real_owners_test_util.h"

namespace kestrune::desktop::testing {

class HistoryRealTest : public HistoryRealTestOver<App> {
 protected:
  HistoryRealTest() {
    AppServices services = AppServices::StandIns([this] { ++tree_changes_; });
    services.tab_seams = HistorySeams();
    app_ = std::make_unique<App>(std::move(services));
    WriteUserConfig();
  }
};

}  // namespace kestrune::desktop::testing
