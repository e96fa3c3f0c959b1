// The turn operations the controller keeps beside the turns group (session_turns.h):
// admitting a guarded turn, starting the parked ones, steering only the running turn,
// cancelling one run, and the completion gate's bypass and eligibility.
#include "base/strings.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/questions.h"
#include "control/guarded_turns.h"
#include "control/turn_admission.h"
#include "control/turn_submission.h"
#include "control/visible_turn_loop.h"
#include "jobs/manager.h"

namespace kestrune::control {

bool Controller::SteerRunning(const std::string& text) { return turns_->SteerRunning(text); }

bool Controller::CancelRun(uint64_t generation) { return turns_->CancelRun(generation); }

int Controller::admitGuardedTurn(TurnBody body, bool may_wait, std::string submission_id) {
  return turns_->Admit(std::move(body), may_wait, false, std::move(submission_id));
}

int Controller::admitGuardedTurnImmediate(TurnBody body, std::string submission_id) {
  return turns_->Admit(std::move(body), false, true, std::move(submission_id));
}

bool Controller::StartParkedTurns() { return turns_->StartParked(); }

Error Controller::recordRunnerRecovery(const Context& ctx, Error err) {
  return turns_->RecordRunnerRecovery(ctx, std::move(err));
}

void Controller::markCompletionGateBypass(std::string_view reason) { loop_->MarkBypass(reason); }

std::string Controller::completionGateBypass() const { return loop_->Bypass(); }

bool Controller::completionGateEligible(const Context& ctx) const { return loop_->GateEligible(ctx); }

Error Controller::orchestrateVisibleTurn(const Context& ctx, const std::string& prompt, const std::string& raw,
                                         const std::string& display, const std::string& original) {
  return loop_->Orchestrate(ctx, prompt, raw, display, original);
}

}  // namespace kestrune::control
