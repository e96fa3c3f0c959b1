// The stand-ins: each does what its subsystem promises in the simplest way that keeps
// the program working, and nothing where the effect would only show in the
// subsystem itself.
#include "desktop/services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/load.h"
#include "config/roots.h"
#include "desktop/appearance_journal.h"
#include "desktop/bot_bridge.h"
#include "desktop/bot_runtime.h"
#include "desktop/heartbeat_app.h"
#include "desktop/island_files.h"
#include "desktop/island_runtime.h"
#include "desktop/overview/manager.h"
#include "desktop/overview/request.h"
#include "desktop/overview/view.h"
#include "desktop/sessions.h"
#include "desktop/skill_profiles.h"
#include "desktop/workspace_change_snapshots.h"

namespace kestrune::desktop {

namespace {

class PassingAppearance final : public AppearanceRecovery {
 public:
  Error EnsureStartupRecovery() override { return {}; }
  Error RecoverLocked(const std::string&) override { return {}; }
};

}  // namespace

BotRuntimeStatusView BotBridge::RuntimeStatus() { return BotRuntimeNotStarted(); }

Result<DynamicIslandSettingsView> DynamicIsland::Settings() { return DefaultDynamicIslandSettings(); }

Result<overview::SettingsOverviewView> UsageOverview::Get(const Context&,
                                                         const overview::NormalizedSettingsOverviewRequest&) {
  return Fail(overview::kErrSettingsOverviewUnavailable);
}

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
