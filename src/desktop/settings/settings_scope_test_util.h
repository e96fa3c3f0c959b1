// Workspace tabs over real folders for the settings scope tests, over the settings
// owners as the App composes them or a composition above them (the bot owners), and
// the peer that changes a tab's facts under the App lock as the tab subsystem does.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "desktop/core/state_test_util.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry_test_peer.h"
#include "desktop/tabs/tab_steps.h"

namespace kestrune::desktop {

// Owners: the App, the settings owners or a composition above them.
class SettingsScopeTestPeer {
 public:
  template <class Owners>
  static void SetStudentMode(Owners& app, WorkspaceTab& tab, bool on) {
    std::unique_lock lock(TabRegistryTestPeer::Mutex(app.tab_registry()));
    tab.settings.student_mode = on;
    tab.settings.skill_profile = on ? "student" : "standard";
  }
  // Marked removed while still registered, as a close in progress leaves it.
  template <class Owners>
  static void MarkRemoving(Owners& app, WorkspaceTab& tab) {
    std::unique_lock lock(TabRegistryTestPeer::Mutex(app.tab_registry()));
    tab.removed = true;
  }
};

namespace testing {

// Owners: SettingsOwners or a composition above them, made with what their default
// makes.
template <class Owners>
class SettingsScopeTestOver : public PrivateRootsTest {
 protected:
  ~SettingsScopeTestOver() override { app_.tab_steps().WaitTabTasks(); }
  std::shared_ptr<WorkspaceTab> AddTab(std::string id, std::string scope, std::string root, bool student = false) {
    auto tab = std::make_shared<WorkspaceTab>();
    tab->id = std::move(id);
    tab->place.scope = std::move(scope);
    tab->place.workspace_root = std::move(root);
    tab->settings.student_mode = student;
    tab->settings.skill_profile = student ? "student" : "standard";
    app_.tab_steps().AddTab(tab);
    return tab;
  }
  std::string MakeDir(const std::string& name) {
    std::string path = dir_.Join(name);
    ::mkdir(path.c_str(), 0755);
    return path;
  }
  std::string MakeLink(const std::string& target, const std::string& name) {
    std::string path = dir_.Join(name);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  Owners app_;
};

// The settings scope tests of the settings themselves: the settings owners without
// the App.
using SettingsScopeTest = SettingsScopeTestOver<SettingsOwners>;

}  // namespace testing
}  // namespace kestrune::desktop
