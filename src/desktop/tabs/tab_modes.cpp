// A tab's working mode from the page (tab_modes.h), and the idle-gated save of a
// tab's change that the modes and the turns share.
#include <functional>
#include <optional>

#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/app_events.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_modes.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tabs_file_store.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Forgiving about case and outer blanks, unlike the exact words of SetModeForTab: " Goal " gives
// "goal" and "PLAN" gives "plan". Any other word, such as "pair" or a blank one, gives "normal",
// so callers have just three cases to handle.
std::string NormalizeCollaborationMode(std::string_view word) {
  std::string w = strings::ToLower(strings::TrimSpace(word));
  return w == "goal" || w == "plan" ? w : "normal";
}

}  // namespace

TabModes::TabModes(TabRegistry& registry, TabsFileStore& tabs_file, AppEvents& events)
    : registry_(registry), tabs_file_(tabs_file), events_(events) {}

// Splits the word into the controller's two flags, so "plan-yolo" sets both plan mode and
// automatic approval. A tab without a controller passes null, and nothing is done.
void TabModes::ApplyTabModeToController(control::SessionAPI* ctrl, std::string_view mode) {
  if (!ctrl) return;
  std::string m = NormalizeTabMode(mode);
  ctrl->ApprovalsGroup().SetMode(TabModeHasPlan(m), TabModeHasAutoApproveTools(m));
}

void TabModes::ApplyTabToolApprovalModeToController(control::SessionAPI* ctrl, std::string_view approval) {
  if (ctrl) ctrl->ApprovalsGroup().SetToolApprovalMode(NormalizeToolApprovalMode(approval));
}

// Takes the App lock itself, so callers release theirs first. The check and the save share one
// lock, so the tab cannot be removed between them. A tab closed in the meantime is no error:
// nothing is saved and undo is not run.
Error TabsFileStore::SaveTabIfStillRegistered(const std::shared_ptr<WorkspaceTab>& tab,
                                              const std::function<void()>& undo) {
  auto lock = registry_.LockForWriting();
  if (registry_.TabGoneLocked(*tab)) return {};
  return SaveTabChangeLocked(undo);
}

Error TabModes::SetModeForTab(std::string_view tab_id, std::string_view mode) {
  std::string word = NormalizeTabMode(mode);  // exact: " plan" is not plan mode
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string approval, old_mode, old_approval;
  {
    auto lock = registry_.LockForWriting();
    tab = registry_.TabByIDLocked(tab_id);
    if (!tab) return {};
    old_mode = tab->settings.mode;
    old_approval = tab->settings.tool_approval_mode;
    approval = NormalizeToolApprovalMode(tab->settings.tool_approval_mode);
    // Keeps the approval word in step with the mode. From "auto", plan mode keeps "auto", but
    // "yolo" sets "yolo", and going back to "normal" then gives "ask", because the earlier "auto"
    // is not remembered.
    if (TabModeHasAutoApproveTools(word))
      approval = "yolo";
    else if (approval == "yolo")
      approval = "ask";
    tab->settings.mode = word;
    tab->settings.tool_approval_mode = approval;
    ctrl = tab->ctrl;
  }
  // The controller's own words, asked outside the App lock, are what an undo gives back.
  std::string live_mode, live_approval;
  // Read before the two Apply calls below, which overwrite these words on the controller.
  if (ctrl) {
    live_mode = TabModeFromAxes(ctrl->ModesGroup().PlanMode(), ctrl->ApprovalsGroup().AutoApproveTools());
    live_approval = ctrl->ApprovalsGroup().ToolApprovalMode();
  }
  ApplyTabModeToController(ctrl.get(), word);
  ApplyTabToolApprovalModeToController(ctrl.get(), approval);
  Error err = tabs_file_.SaveTabIfStillRegistered(tab, [&] {
    tab->settings.mode = old_mode;
    tab->settings.tool_approval_mode = old_approval;
  });
  if (err && ctrl) {
    // Mode first here too: in the other order, a live approval of "auto" would be lost when the
    // mode is set.
    ApplyTabModeToController(ctrl.get(), live_mode);
    ApplyTabToolApprovalModeToController(ctrl.get(), live_approval);
  }
  return err;
}

void TabModes::FollowControllerMode(std::string_view tab_id) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!tab || !ctrl) return;
  // Asked outside the App lock, which is never held across the controller.
  const std::string live = TabModeFromAxes(ctrl->ModesGroup().PlanMode(), ctrl->ApprovalsGroup().AutoApproveTools());
  std::string old;
  {
    auto lock = registry_.LockForWriting();
    // The lock was free while the controller was asked, so the tab is looked up again; with a
    // blank id another tab may be active by now. Comparing the normalized word keeps a mere
    // difference in spelling from causing a save.
    if (registry_.TabByIDLocked(tab_id) != tab || NormalizeTabMode(tab->settings.mode) == live) return;
    old = tab->settings.mode;
    tab->settings.mode = live;
  }
  // There is no caller to answer the error to, so it is logged, and the page is still told to
  // refresh.
  if (Error err =
          tabs_file_.SaveTabIfStillRegistered(tab, [&] { tab->settings.mode = old; }))
    log::Warn("desktop: the tab's mode could not be saved", {{"tab", tab->id}, {"err", err}});
  events_.EmitProjectTreeChanged();
}

// A controller's live flags win over the stored word, which is used only until the tab has one. An
// unknown tab reads as "normal".
std::string TabModes::CurrentModeForTab(std::string_view tab_id) const {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!tab) return "normal";
  // The controller is asked outside the App lock, which is never held across it.
  if (ctrl) return TabModeFromAxes(ctrl->ModesGroup().PlanMode(), ctrl->ApprovalsGroup().AutoApproveTools());
  auto lock = registry_.LockForReading();
  return NormalizeTabMode(tab->settings.mode);
}

// Carries the current approval flag over, so switching plan mode on from "yolo" gives "plan-yolo",
// and switching it off again gives "yolo".
Error TabModes::SetPlanMode(bool on) {
  bool full_auto = TabModeHasAutoApproveTools(NormalizeTabMode(CurrentModeForTab("")));
  return SetModeForTab("", TabModeFromAxes(on, full_auto));
}

Error TabModes::SetCollaborationModeForTab(std::string_view tab_id, std::string_view mode) {
  std::string word = NormalizeCollaborationMode(mode);
  bool plan = word == "plan";
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (!tab) return {};
  std::optional<std::string> live_approval;
  bool live_plan = false;
  std::string live_goal;
  if (ctrl) {  // outside the App lock
    live_approval = ctrl->ApprovalsGroup().ToolApprovalMode();
    live_plan = ctrl->ModesGroup().PlanMode();
    live_goal = ctrl->GoalsGroup().Goal();
  }
  std::string goal, old_mode, old_goal;
  {
    auto lock = registry_.LockForWriting();
    if (registry_.TabByIDLocked(tab_id) != tab) return {};
    // The controller's approval word comes before the stored one, and it only shapes the mode:
    // with "yolo", the word "plan" stores "plan-yolo" and "goal" stores "yolo". The stored
    // approval word is left as it is.
    std::string approval =
        live_approval ? *live_approval : NormalizeToolApprovalMode(tab->settings.tool_approval_mode);
    old_mode = tab->settings.mode;
    old_goal = tab->settings.goal;
    tab->settings.mode = TabModeFromAxes(plan, approval == "yolo");
    // Only "goal" keeps the goal the tab already has; "plan" and "normal" both end it.
    if (word != "goal") tab->settings.goal.clear();
    goal = tab->settings.goal;
  }
  if (ctrl) {
    // Sets the plan flag alone, since SetMode would also reset the controller's approval.
    ctrl->ModesGroup().SetPlanMode(plan);
    ctrl->GoalsGroup().SetGoal(goal);
  }
  Error err = tabs_file_.SaveTabIfStillRegistered(tab, [&] {
    tab->settings.mode = old_mode;
    tab->settings.goal = old_goal;
  });
  if (err && ctrl) {
    ctrl->ModesGroup().SetPlanMode(live_plan);
    // Skipped when the controller already had the goal it was just sent, for instance when both
    // are blank.
    if (live_goal != goal) ctrl->GoalsGroup().SetGoal(live_goal);
  }
  return err;
}

}  // namespace kestrune::desktop
