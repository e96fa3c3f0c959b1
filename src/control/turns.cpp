// The turn operations of the session interface: sending, the synchronous chat turn,
// steering, cancelling and the run-state queries.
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

void Controller::SendWithRaw(std::string_view text, std::string_view raw) { submission_->Send(text, raw); }

Error Controller::RunTurn(const Context& ctx, std::string_view text) {
  return turns_->RunSync(ctx, [&](const Context& turn_ctx) { return loop_->RunGoalLoop(turn_ctx, text, text); });
}

bool Controller::SteerRunning(const std::string& text) { return turns_->SteerRunning(text); }

void Controller::Steer(std::string text) { submission_->Steer(std::move(text)); }

bool Controller::SteerConsumed() const {
  return agent_->SteerConsumed();
}

void Controller::Cancel() { turns_->Cancel(); }

bool Controller::CancelRun(uint64_t generation) { return turns_->CancelRun(generation); }

bool Controller::Running() const { return turns_->Admission().Busy(); }

bool Controller::CancelRequested() const { return turns_->Admission().CancelRequested(); }

RuntimeStatus Controller::RuntimeStatus() const { return turns_->Status(); }

int Controller::admitGuardedTurn(TurnBody body, bool may_wait, std::string submission_id) {
  return turns_->Admit(std::move(body), may_wait, false, std::move(submission_id));
}

int Controller::admitGuardedTurnImmediate(TurnBody body, std::string submission_id) {
  return turns_->Admit(std::move(body), false, true, std::move(submission_id));
}

size_t Controller::DropQueued(const std::vector<std::string>& submission_ids) {
  return turns_->DropQueued(submission_ids);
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
