// A tab's working mode from the page: plan mode and full-auto approval, the plan
// flag alone, and the collaboration mode (goal, plan, normal). The tab stores the
// words, so they survive a restart and reach a controller built later.
#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/tab_state.h"

namespace kestrune::desktop {

namespace {

std::string NormalizeCollaborationMode(std::string_view word) {
  std::string w = strings::ToLower(strings::TrimSpace(word));
  return w == "goal" || w == "plan" ? w : "normal";
}

}  // namespace

void App::ApplyTabModeToController(control::SessionAPI* ctrl, std::string_view mode) {
  if (!ctrl) return;
  std::string m = NormalizeTabMode(mode);
  ctrl->SetMode(TabModeHasPlan(m), TabModeHasAutoApproveTools(m));
}

void App::ApplyTabToolApprovalModeToController(control::SessionAPI* ctrl, std::string_view approval) {
  if (ctrl) ctrl->SetToolApprovalMode(NormalizeToolApprovalMode(approval));
}

bool App::SaveTabIfStillRegistered(const std::shared_ptr<WorkspaceTab>& tab) {
  std::unique_lock lock(mu_);
  if (TabGoneLocked(*tab)) return false;
  SaveTabsLocked();
  return true;
}

void App::SetModeForTab(std::string_view tab_id, std::string_view mode) {
  std::string word = NormalizeTabMode(mode);  // exact: " plan" is not plan mode
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string approval;
  {
    std::unique_lock lock(mu_);
    tab = TabByIDLocked(tab_id);
    if (!tab) return;
    tab->mode = word;
    approval = NormalizeToolApprovalMode(tab->tool_approval_mode);
    if (TabModeHasAutoApproveTools(word))
      approval = "yolo";
    else if (approval == "yolo")
      approval = "ask";
    tab->tool_approval_mode = approval;
    ctrl = tab->ctrl;
  }
  ApplyTabModeToController(ctrl.get(), word);
  ApplyTabToolApprovalModeToController(ctrl.get(), approval);
  SaveTabIfStillRegistered(tab);
}

std::string App::CurrentModeForTab(std::string_view tab_id) const {
  auto [tab, ctrl] = TabAndCtrlByID(tab_id);
  if (!tab) return "normal";
  // The controller is asked outside the App lock, which is never held across it.
  if (ctrl) return TabModeFromAxes(ctrl->PlanMode(), ctrl->AutoApproveTools());
  std::shared_lock lock(mu_);
  return NormalizeTabMode(tab->mode);
}

void App::SetPlanMode(bool on) {
  bool full_auto = TabModeHasAutoApproveTools(NormalizeTabMode(CurrentModeForTab("")));
  SetModeForTab("", TabModeFromAxes(on, full_auto));
}

void App::SetCollaborationModeForTab(std::string_view tab_id, std::string_view mode) {
  std::string word = NormalizeCollaborationMode(mode);
  bool plan = word == "plan";
  auto [tab, ctrl] = TabAndCtrlByID(tab_id);
  if (!tab) return;
  std::optional<std::string> live_approval;
  if (ctrl) live_approval = ctrl->ToolApprovalMode();  // outside the App lock
  std::string goal;
  {
    std::unique_lock lock(mu_);
    if (TabByIDLocked(tab_id) != tab) return;
    std::string approval =
        live_approval ? *live_approval : NormalizeToolApprovalMode(tab->tool_approval_mode);
    tab->mode = TabModeFromAxes(plan, approval == "yolo");
    if (word != "goal") tab->goal.clear();
    goal = tab->goal;
  }
  if (ctrl) {
    ctrl->SetPlanMode(plan);
    ctrl->SetGoal(goal);
  }
  SaveTabIfStillRegistered(tab);
}

}  // namespace kestrune::desktop
