// A real tab over a real controller for the workspace repair's tests: the user
// configuration points at a loopback model service, the tab is built in one project,
// and a second project holds a stored session the tab can be pinned to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/app/app.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop::testing {

class RepairTest : public boot::testing::BootTest {
 protected:
  RepairTest() { WriteUserConfig(); }
  ~RepairTest() override {
    app_.tab_steps().WaitTabTasks();
    for (const auto& tab : app_.tab_registry().OrderedTabs())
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
    app_.tab_steps().AddTab(tab);
    app_.controllers().builds().BuildTabController(tab);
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

  // The App's services: its tabs' events go to the test's sink, and nothing is announced.
  AppServices Services() {
    AppServices services = AppServices::StandIns();
    services.tab_seams.controller_sink = [this](WorkspaceTab&) -> event::SinkPtr { return sink_; };
    services.tab_seams.ready = [](const std::string&) {};
    services.tab_seams.notice = [](WorkspaceTab&, event::Level, const std::string&) {};
    return services;
  }

  fileutil::testing::TempDir other_;
  App app_{Services()};
};

}  // namespace kestrune::desktop::testing
