// The orchestrated turn as the session interface reaches it: the collaborators a host
// sets after the session is made, plan mode as turns read it, and Run, one
// composed-prompt run outside admission; the run itself is the turn's run's.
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

Error Controller::Run(const Context& ctx, std::string_view text) { return run_->Run(ctx, text); }

}  // namespace kestrune::control
