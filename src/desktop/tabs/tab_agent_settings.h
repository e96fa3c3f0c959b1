// The agent settings of one tab as the page changes them: its goal and tool approval
// mode, which the running controller takes at once, and its model, reasoning effort,
// token mode and student mode, which are fixed when a controller is built, so that
// changing one builds a replacement that resumes the tab's transcript. It holds no
// state of its own: the tabs are the registry's, and the controller build, the
// session's lease, the snapshots and the tabs file stay the App's, reached through
// its public methods and the rebuild host it hands out.
//
//   TabAgentSettings& settings = app.tab_agent_settings();
//   TRY(settings.SetModelForTab(tab_id, "provider/model"));
//   EffortInfo effort = settings.EffortForTab("");  // the active tab
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/shell/bridge.h"

namespace kestrune::config {
struct ProviderEntry;
}  // namespace kestrune::config

namespace kestrune::shell {
class Window;
}  // namespace kestrune::shell

namespace kestrune::desktop {

struct EffortInfo;
struct ModelInfo;
class SessionBindings;
class SessionsService;
class TabControllerBuilds;
class TabEventRoute;
class TabRebuildHost;
class TabRegistry;
class TabSnapshots;
class TabsFileStore;
class UsageOverviewFence;
class UserConfigWrites;
struct WorkspaceTab;

class TabAgentSettings {
 public:
  // The owners a change reaches: the tabs file and the snapshots, the tab's binding,
  // the controller builds and leases, the session directories and the route a
  // rebuilt controller's events take. All must outlive it.
  struct Owners {
    TabsFileStore& tabs_file;
    TabSnapshots& snapshots;
    SessionBindings& bindings;
    TabControllerBuilds& builds;
    SessionsService& sessions;
    TabEventRoute& route;
  };
  // The owners the App makes after it, reached only when a setting changes, and the
  // window a rebuilt controller's events go to (none before the shell starts).
  struct Options {
    std::function<UserConfigWrites&()> writes;
    std::function<UsageOverviewFence&()> overview;
    std::function<shell::Window*()> window;
  };
  // host gives the runtime context, the boot options and the steps under the
  // registry's lock; registry's mutex is the App lock. Both must outlive it.
  TabAgentSettings(TabRegistry& registry, TabRebuildHost& host, Owners owners, Options options);
  TabAgentSettings(const TabAgentSettings&) = delete;
  TabAgentSettings& operator=(const TabAgentSettings&) = delete;

  // Tab settings (tab_agent_settings.cpp). A notice through the tab's sink; nothing without
  // a tab or sink. The "/effort" command typed into a tab.
  void NoticeForTab(std::string_view tab_id, const std::string& text);
  Error RunEffortCommandForTab(std::string_view tab_id, std::string_view text);

  // The per-tab agent settings (tab_settings_*.cpp); a blank id means the active tab.
  // Goal and approval reach the live controller; model, effort and token mode are
  // fixed when a controller is built, so changing them builds a new controller that
  // resumes the same transcript and is swapped in only once it holds the session's
  // lease: every failure leaves the old controller working. Goal and approval answer
  // the error of the tabs file's save and undo a change it could not keep.
  Error SetGoalForTab(std::string_view tab_id, std::string_view goal);
  Error SetToolApprovalModeForTab(std::string_view tab_id, std::string_view mode);
  std::vector<ModelInfo> ModelsForTab(std::string_view tab_id);
  EffortInfo EffortForTab(std::string_view tab_id);
  Error SetModelForTab(std::string_view tab_id, std::string_view ref);
  Error SetEffortForTab(std::string_view tab_id, std::string_view level);
  Error SetTokenModeForTab(std::string_view tab_id, std::string_view mode);
  // The provider entry the tab's model resolves to, with the tab's effort override;
  // without a tab, the global configuration's default model.
  Result<config::ProviderEntry> CurrentProviderEntryForTab(std::string_view tab_id);

  // Student mode (tab_agent_settings_student_mode.cpp): the tab's controller is replaced by one
  // built in the other skill profile, going on with the same conversation; a failure
  // leaves the tab, its controller and the tabs file as they were. Before start-up
  // nothing happens.
  Error SetStudentMode(bool enabled);
  Error SetStudentModeForTab(std::string_view tab_id, bool enabled);

  // The bound methods above by name (with their short forms for the active tab),
  // added to m.
  void AddMethods(shell::Methods& m);

 private:
  // The effort chosen while no tab is open, written for the default model's provider.
  Error SetEffortWithoutTab(std::string_view level);

  // The rebuilds of one change (tab_agent_settings_rebuild.cpp, tab_agent_settings_student_mode.cpp).
  friend class SettingsRebuild;
  friend class StudentModeSwitch;

  TabRegistry& registry_;
  TabRebuildHost& host_;
  Owners owners_;
  Options options_;
};

}  // namespace kestrune::desktop
