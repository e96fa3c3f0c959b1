// The orchestrated turn as the session interface reaches it: the collaborators a host
// sets after the session is made and plan mode as turns read it; Run, one
// composed-prompt run outside admission, is the turns group's (session_turns.h).
#include "control/approved_plans.h"
#include "control/controller.h"
#include "control/session_approvals.h"
#include "control/turn_run.h"
#include "control/visible_turn_loop.h"

namespace kestrune::control {

void Controller::SetOrchestration(Orchestration parts) {
  approvals_->setTurnPlanApprovals(parts.approvals);
  loop_->SetOrchestration(std::move(parts));
}

}  // namespace kestrune::control
