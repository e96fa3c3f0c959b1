// The settings a running controller takes at once: the tab's goal and its tool
// approval mode. The tab's fields change under the App lock, the controller is told
// with the lock released, and the tabs file is saved only while the tab is still
// registered. A change the file could not take is undone and its error answered.
#include "base/strings.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_rebuild_host.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"

namespace kestrune::desktop {

Error TabAgentSettings::SetGoalForTab(std::string_view tab_id, std::string_view text) {
  std::string goal(strings::TrimSpace(text));
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool plan;
  std::string old_goal, old_mode;
  {
    auto lock = registry_.LockForWriting();
    tab = registry_.TabByIDLocked(tab_id);
    if (!tab) return {};
    old_goal = tab->settings.goal;
    old_mode = tab->settings.mode;
    tab->settings.goal = goal;
    // Working towards a goal is not planning: a goal switches plan mode off.
    if (!goal.empty())
      tab->settings.mode = CurrentTabToolApprovalMode(tab.get()) == "yolo" ? "yolo" : "normal";
    plan = TabModeHasPlan(NormalizeTabMode(tab->settings.mode));
    ctrl = tab->ctrl;
  }
  bool live_plan = false;
  std::string live_goal;
  if (ctrl) {
    live_plan = ctrl->ModesGroup().PlanMode();
    live_goal = ctrl->GoalsGroup().Goal();
    ctrl->ModesGroup().SetPlanMode(plan);
    if (goal.empty())
      ctrl->GoalsGroup().ClearGoal();
    else
      ctrl->GoalsGroup().SetGoal(goal);
  }
  Error err = owners_.tabs_file.SaveTabIfStillRegistered(tab, [&] {
    tab->settings.goal = old_goal;
    tab->settings.mode = old_mode;
  });
  if (err && ctrl) {
    ctrl->ModesGroup().SetPlanMode(live_plan);
    if (live_goal.empty())
      ctrl->GoalsGroup().ClearGoal();
    else
      ctrl->GoalsGroup().SetGoal(live_goal);
  }
  return err;
}

Error TabAgentSettings::SetToolApprovalModeForTab(std::string_view tab_id, std::string_view mode) {
  std::string word = NormalizeToolApprovalMode(mode);
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string old_approval, old_mode;
  {
    auto lock = registry_.LockForWriting();
    tab = registry_.TabByIDLocked(tab_id);
    if (!tab) return {};
    old_approval = tab->settings.tool_approval_mode;
    old_mode = tab->settings.mode;
    tab->settings.tool_approval_mode = word;
    bool plan = TabModeHasPlan(CurrentTabMode(tab.get()));
    tab->settings.mode = TabModeFromAxes(plan, word == "yolo");
    ctrl = tab->ctrl;
  }
  // The controller keeps its plan switch; only the approval changes.
  std::string live_approval;
  if (ctrl) {
    live_approval = ctrl->ApprovalsGroup().ToolApprovalMode();
    ctrl->ApprovalsGroup().SetToolApprovalMode(word);
  }
  Error err = owners_.tabs_file.SaveTabIfStillRegistered(tab, [&] {
    tab->settings.tool_approval_mode = old_approval;
    tab->settings.mode = old_mode;
  });
  if (err && ctrl) ctrl->ApprovalsGroup().SetToolApprovalMode(live_approval);
  return err;
}

}  // namespace kestrune::desktop
