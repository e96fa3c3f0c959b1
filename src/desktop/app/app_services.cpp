// The program's set of services and the stand-ins' set, made where the App is
// composed: the chat-bot bridge they carry holds the prompt scheduler, which sits above
// the desktop's owners.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/core/services.h"
#include "desktop/island/island_runtime.h"
#include "desktop/scheduled_prompts/bot_bridge.h"
#include "desktop/sessions/desktop_sessions.h"
#include "desktop/settings/appearance_journal.h"
#include "desktop/settings/skill_profiles.h"
#include "desktop/workspace/workspace_change_snapshots.h"

namespace kestrune::desktop {

namespace {

class PassingAppearance final : public AppearanceRecovery {
 public:
  Error EnsureStartupRecovery() override { return {}; }
  Error RecoverLocked(const std::string&) override { return {}; }
};

}  // namespace

AppServices AppServices::StandIns(std::function<void()> project_tree_changed) {
  // A test program started again as the island's window would run its tests a second
  // time: the stand-in starts no window process.
  IslandRuntimeOptions island;
  island.child_command = std::vector<std::string>{};
  AppServices services;
  services.sessions = NewDesktopSessions({.project_tree_changed = std::move(project_tree_changed)});
  services.settings = NewDesktopSkillProfileSettings();
  services.appearance = std::make_shared<PassingAppearance>();
  services.workspace_changes = NewWorkspaceChangeSnapshotCache();
  services.bots = NewDesktopBots();
  services.island = NewDynamicIslandRuntime(std::move(island));
  return services;
}

AppServices AppServices::Program(std::function<void()> project_tree_changed) {
  AppServices services = StandIns(std::move(project_tree_changed));
  services.appearance = std::make_shared<DesktopAppearanceService>();
  return services;
}

}  // namespace kestrune::desktop
