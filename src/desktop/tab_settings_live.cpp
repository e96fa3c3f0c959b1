// The settings a running controller takes at once: the tab's goal and its tool
// approval mode. The tab's fields change under the App lock, the controller is told
// with the lock released, and the tabs file is saved only while the tab is still
// registered.
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/tab_state.h"

namespace kestrune::desktop {

void App::SetGoalForTab(std::string_view tab_id, std::string_view text) {
  std::string goal(strings::TrimSpace(text));
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool plan;
  {
    std::unique_lock lock(mu_);
    tab = TabByIDLocked(tab_id);
    if (!tab) return;
    tab->goal = goal;
    // Working towards a goal is not planning: a goal switches plan mode off.
    if (!goal.empty()) tab->mode = CurrentTabToolApprovalMode(tab.get()) == "yolo" ? "yolo" : "normal";
    plan = TabModeHasPlan(NormalizeTabMode(tab->mode));
    ctrl = tab->ctrl;
  }
  if (ctrl) {
    ctrl->SetPlanMode(plan);
    if (goal.empty())
      ctrl->ClearGoal();
    else
      ctrl->SetGoal(goal);
  }
  std::unique_lock lock(mu_);
  if (!TabGoneLocked(*tab)) SaveTabsLocked();
}

void App::SetToolApprovalModeForTab(std::string_view tab_id, std::string_view mode) {
  std::string word = NormalizeToolApprovalMode(mode);
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::unique_lock lock(mu_);
    tab = TabByIDLocked(tab_id);
    if (!tab) return;
    tab->tool_approval_mode = word;
    bool plan = TabModeHasPlan(CurrentTabMode(tab.get()));
    tab->mode = TabModeFromAxes(plan, word == "yolo");
    ctrl = tab->ctrl;
  }
  // The controller keeps its plan switch; only the approval changes.
  if (ctrl) ctrl->SetToolApprovalMode(word);
  std::unique_lock lock(mu_);
  if (!TabGoneLocked(*tab)) SaveTabsLocked();
}

}  // namespace kestrune::desktop
