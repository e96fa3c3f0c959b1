// The fixture of the history tests over real tabs of the ends of tabs as the App
// composes them, without the App (app/history_real_owners_test_util.h has
// it over the session pages alone): a project tab whose controller's events go
// through the program's tab sink (so the display side files are the program's own)
// before the test's sink sees them, with the resets, removals and closing of the
// ends and the topics and projects beside the session pages.
#pragma once

#include <memory>
#include <utility>

#include "desktop/app/history_real_owners_test_util.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/sessions/desktop_sessions.h"

namespace kestrune::desktop::testing {

class HistoryRealTest : public HistoryRealTestOver<TabEndsOwners> {
 protected:
  HistoryRealTest() {
    app_ = std::make_unique<TabEndsOwners>(TabEndsOwners::Parts{
        .sessions = NewDesktopSessions({.project_tree_changed = [this] { ++tree_changes_; }}),
        .seams = HistorySeams()});
    WriteUserConfig();
  }
};

}  // namespace kestrune::desktop::testing
