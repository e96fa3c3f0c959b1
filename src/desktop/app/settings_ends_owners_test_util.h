// The settings area over the ends of tabs as the App composes them, without the App:
// the ends of tabs with the session pages and the topics and projects
// (app/tab_ends_owners_test_util.h) and the settings area over them
// (settings/settings_owners_test_util.h), the tab owners writing through the
// settings' own write path, building with the program's skill profiles and showing a
// path through the workspace files, the ends, the session pages and the tab owners
// fencing the usage overview through the settings' overview page, the session pages
// saving a connected key through the settings' write path, and the settings
// applying the single-surface layout through the ends' closing of tabs, as the App
// hands them. The owners above are the stand-ins of both.
//
//   SettingsEndsOwners owners({.island = &island});
//   owners.Startup(window);
//   TRY(owners.settings().providers().RemoveProviderAccess("other"));
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "desktop/core/services.h"
#include "desktop/app/removals.h"
#include "desktop/app/tab_ends.h"
#include "desktop/app/tab_ends_owners_test_util.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/settings/settings_area.h"
#include "desktop/settings/settings_overview_page.h"
#include "desktop/settings/settings_owners_test_util.h"
#include "desktop/settings/settings_writes.h"
#include "desktop/settings/skill_profiles.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/tab_closing.h"
#include "desktop/tabs/tab_steps.h"
#include "desktop/settings/topic_titler.h"
#include "desktop/settings/topics_and_projects.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop::testing {

class SettingsEndsOwners : public TabEndsOwners {
 public:
  struct Parts {
    std::shared_ptr<SessionsService> sessions = NewDesktopSessions();
    // The window the owners emit into; it outlives them.
    shell::Window* window = nullptr;
    TabSeams seams = {};
    // The floating window a tab's events also go to; it outlives them.
    DynamicIsland* island = nullptr;
    std::shared_ptr<AppearanceRecovery> appearance = std::make_shared<SteadyAppearance>();
    // The skill profiles a build reads, the program's own unless a test brings others.
    std::shared_ptr<SettingsService> settings = NewDesktopSkillProfileSettings();
    // The change cache the tab owners are handed (the program's snapshot cache, as the
    // App's services bring it); one that only reads the branch when unset.
    std::shared_ptr<WorkspaceChanges> workspace_changes = nullptr;
  };

  SettingsEndsOwners() : SettingsEndsOwners(Parts{}) {}
  explicit SettingsEndsOwners(Parts parts)
      : TabEndsOwners(TabEndsOwners::Parts{
            .sessions = std::move(parts.sessions),
            .window = parts.window,
            .seams = std::move(parts.seams),
            .island = parts.island,
            .writes = [this]() -> UserConfigWrites& { return above_.settings().writes(); },
            .settings = std::move(parts.settings),
            .reveal_path = [this](std::string_view path) { return above_.workspace_files().RevealPath(path); },
            .fence = [this]() -> UsageOverviewFence& { return above_.settings().overview(); },
            .workspace_changes = std::move(parts.workspace_changes),
            .save_credential =
                [this](std::string_view name, std::string_view value) {
                  return above_.settings().writes().SaveProviderCredential(name, value);
                }}),
        above_(*this, std::move(parts.appearance), {},
               [this] { return tab_ends().closing().ApplySingleSurfaceTabPolicy(); }) {}

  // As the App goes: the titles, the tabs' tasks, the delayed removals and trashes and
  // the events on their way write and read through the settings, which go before the
  // ends and the tab owners do.
  ~SettingsEndsOwners() override {
    topics_and_projects().titler().CancelRequests();
    tab_steps().WaitTabTasks();
    tab_ends().removals().WaitSessionTrashes();
    tab_ends().removal_steps().WaitSessionCleanups();
    events().WaitSinkEmits();
  }

  // Named as the App names them, so a test reads the same over either.
  SettingsArea& settings() { return above_.settings(); }
  WorkspaceFiles& workspace_files() { return above_.workspace_files(); }
  WindowControls& window_controls() { return above_.window_controls(); }
  // The appearance service the settings writes ask first.
  AppearanceRecovery& appearance_recovery() { return above_.appearance_recovery(); }

  // The page methods of the ends and of the settings, as the App binds them.
  shell::Methods Methods() {
    shell::Methods m = TabEndsOwners::Methods();
    above_.AddMethods(m);
    return m;
  }

 private:
  SettingsOver above_;
};

}  // namespace kestrune::desktop::testing
