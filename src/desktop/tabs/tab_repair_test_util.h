// A real tab over a real controller for the workspace repair's tests, built by the
// tab owners without the App: the user configuration points at a loopback model
// service, the tab is built in one project, and a second project holds a stored
// session the tab can be pinned to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_owners_test_util.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop::testing {

class RepairTest : public boot::testing::BootTest {
 protected:
  RepairTest() { WriteUserConfig(); }
  ~RepairTest() override {
    tabs_.tab_steps().WaitTabTasks();
    for (const auto& tab : tabs_.tab_registry().OrderedTabs())
      if (tab->ctrl) tab->ctrl->Close();
  }
  // A project tab in work_, built.
  std::shared_ptr<WorkspaceTab> BuiltTab(const std::string& mode = "normal") {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = "tab_repair";
    tab->place.scope = "project";
    tab->place.workspace_root = work_.path();
    tab->settings.model = "loop/m";
    tab->settings.mode = mode;
    tabs_.tab_steps().AddTab(tab);
    tabs_.controllers().builds().BuildTabController(tab);
    EXPECT_NE(tab->ctrl, nullptr) << tab->build.startup_err;
    return tab;
  }
  // A stored session of the other project, whose meta names that project.
  std::string OtherSession() {
    std::string dir = config::ProjectSessionDir(other_.path());
    std::filesystem::create_directories(dir);
    std::string path = dir + "/other.jsonl";
    EXPECT_FALSE(agent::Save(*agent::NewSession("system"), path));
    agent::BranchMeta meta;
    meta.scope = "project";
    meta.workspace_root = other_.path();
    EXPECT_FALSE(agent::SaveBranchMeta(path, meta));
    return path;
  }

  // What the owners are handed: their tabs' events go to the test's sink, and nothing
  // is announced.
  TabOwners::Parts Parts() {
    TabOwners::Parts parts;
    parts.sessions = NewDesktopSessions();
    parts.seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    parts.seams.ready = [](const std::string&) {};
    parts.seams.notice = [](WorkspaceTab&, event::Level, const std::string&) {};
    return parts;
  }

  fileutil::testing::TempDir other_;
  TabOwners tabs_{Parts()};
};

}  // namespace kestrune::desktop::testing
