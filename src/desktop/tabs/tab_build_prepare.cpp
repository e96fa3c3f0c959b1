// How every new controller of a tab is readied before it takes the tab's session.
#include "control/controller.h"
#include "control/recognizers.h"
#include "desktop/tabs/tab_build_steps.h"
#include "desktop/tabs/tab_state.h"
#include "event/event.h"

namespace kestrune::desktop {

void PrepareTabController(const TabSeams& seams, WorkspaceTab& tab, control::Controller& ctrl,
                          const TabBuildFields& f) {
  if (seams.prepare_controller) seams.prepare_controller(tab, ctrl);
  ctrl.ApprovalsGroup().EnableInteractiveApproval();
  // Setting the mode resets the approval mode, so the approval comes second.
  std::string mode = NormalizeTabMode(f.mode);
  ctrl.ApprovalsGroup().SetMode(TabModeHasPlan(mode), TabModeHasAutoApproveTools(mode));
  ctrl.ApprovalsGroup().SetToolApprovalMode(NormalizeToolApprovalMode(f.tool_approval_mode));
  ctrl.GoalsGroup().SetGoalWithResearchMode(f.goal, control::GoalResearchMode::kSimple);
}

}  // namespace kestrune::desktop
