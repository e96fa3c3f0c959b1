// The settings pages' tests: the settings owners as the App composes them, with the
// program's appearance and skill profiles, over private roots; tabs registered as the
// tab subsystem registers them (built with a real controller over the loopback model
// service when asked), and small readers of the user file and the snapshot store.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "agent/store/session_store.h"
#include "boot/test_util.h"
#include "config/roots.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/settings_appearance.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/settings/settings_scope_test_util.h"
#include "desktop/settings/settings_snapshots.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/tabs/app_tab_host.h"
#include "desktop/tabs/tab_agent_settings_test_util.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_controllers.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_runtimes.h"
#include "desktop/tabs/tab_steps.h"
#include "i18n/testing.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

class SettingsPagesTest : public boot::testing::BootTest {
 protected:
  SettingsPagesTest() {
    app_ = std::make_unique<SettingsOwners>(SettingsOwners::Parts{
        .island = island_.get(), .appearance = std::make_shared<DesktopAppearanceService>()});
    static_cast<AppTabHost&>(app_->tab_host()).SetRuntimeContext(Context::Background());
    std::filesystem::create_directories(home_.Join("config"));
  }
  ~SettingsPagesTest() override {
    app_->tab_steps().WaitTabTasks();
    for (const auto& tab : app_->tab_registry().OrderedTabs()) {
      if (tab->sink) tab->sink->Detach();
      if (tab->ctrl) tab->ctrl->Close();
      kept_.push_back(tab);
    }
  }

  // A registered, active tab; built with a real controller when build is set.
  std::shared_ptr<WorkspaceTab> AddTab(const std::string& id, const std::string& scope, bool student = false,
                                       bool build = false, const std::string& model = "loop/m") {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = id;
    tab->place.scope = scope;
    tab->place.workspace_root = scope == "project" ? work_.path() : "";
    tab->settings.student_mode = student;
    tab->settings.skill_profile = student ? "student" : "standard";
    tab->settings.model = model;
    tab->settings.tool_approval_mode = "ask";
    tab->settings.mode = "normal";
    if (build) {
      const std::string dir = config::ProjectSessionDir(work_.path());
      std::filesystem::create_directories(dir);
      tab->session_path = dir + "/" + id + ".jsonl";
      EXPECT_FALSE(agent::Save(*agent::NewSession("prompt"), tab->session_path));
    }
    tab->sink = TabEventSink::ForTab(tab.get(), app_.get(), nullptr);
    app_->tab_steps().AddTab(tab);
    EXPECT_FALSE(app_->tab_runtimes().opening().SetActiveTab(id));
    if (build) {
      app_->controllers().builds().BuildTabController(tab);
      EXPECT_EQ(tab->build.startup_err, "");
      EXPECT_NE(tab->ctrl, nullptr);
    }
    return tab;
  }

  static SettingsScope Global() { return SettingsScope{"global", "", ""}; }
  std::string UserPath() const { return home_.Join("config/config.toml"); }
  std::optional<std::string> UserFile() const {
    std::ifstream in(UserPath(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void WriteUser(const std::string& text) const { std::ofstream(UserPath(), std::ios::binary) << text; }
  std::string Revision() const {
    auto state = LoadDesktopAppearanceConfigState(UserPath());
    EXPECT_TRUE(state) << state.error().Text();
    return state ? state->revision : "";
  }
  AuthorizedSettingsScope Authorized() {
    auto scope = app_->settings().writes().AuthorizeSettingsScope(Global());
    EXPECT_TRUE(scope) << scope.error().Text();
    return scope ? *scope : AuthorizedSettingsScope{};
  }
  std::string SnapshotDir() const { return SettingsSnapshotScopeDir(SettingsSnapshotGlobalScopeID()); }

  // Each test starts in the English interface whatever language a test before it
  // saved (the App takes a saved language as the interface's), and leaves it so.
  i18n::testing::ScopedInterface english_{i18n::English()};
  std::shared_ptr<RecordingIsland> island_ = std::make_shared<RecordingIsland>();
  std::vector<std::shared_ptr<WorkspaceTab>> kept_;  // outlives app_
  shell::RecordingWindow window_;
  std::unique_ptr<SettingsOwners> app_;
};

}  // namespace kestrune::desktop::testing
