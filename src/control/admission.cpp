// Turn admission, the parked-turn queue and the end of every admitted turn: its
// outcome and its one turn-done event.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "agent/readiness_error.h"
#include "base/format.h"
#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/admission.h"
#include "base/task_group.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/session_agent.h"
#include "control/session_snapshots.h"
#include "control/explain_error.h"
#include "control/turn_admission.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/retry.h"

namespace kestrune::control {

namespace {

// Set when the runner attempted an automatic recovery during the turn.
struct GuardedTurnRecovery {
  // Shared, so that every copy of the context value points at one flag: the runner's side sets it
  // through its context and runTurnTask reads it once the body has returned.
  std::shared_ptr<std::atomic<bool>> attempted = std::make_shared<std::atomic<bool>>(false);
};
const ContextKey<GuardedTurnRecovery> kRecoveryKey{"guarded turn recovery"};

const std::string kReadinessIncompleteText = "Some task steps remain incomplete.";

struct Outcome {
  std::string text;
  Error err;
};

// The order of the tests decides. A silent outcome wins even over a cancellation; a cancelled turn
// then drops its error, so a network error caused by the cancel ends as cancelled, not failed.
Outcome normalizedTurnOutcome(const Error& err, bool cancelled) {
  if (const auto* silent = err.As<SilentRunOutcome>()) return {silent->outcome, {}};
  if (cancelled || err.Is(kErrCanceled)) return {std::string(event::kRunCancelled), {}};
  if (err) return {std::string(event::kRunFailed), err};
  return {std::string(event::kRunCompleted), {}};
}

// The body's error, or the error of what it threw: a throwing body fails its turn,
// never the controller.
Error RunBody(const TurnBody& body, const Context& ctx) {
  try {
    return body(ctx);
  } catch (const std::exception& e) {
    return Errorf("internal error: %v", e.what());
  } catch (...) {
    return Errorf("internal error: %v", "unknown exception");
  }
}

}  // namespace

Error SilentRunOutcome::ToError() const {
  return Error::WithDetail(outcome, *this);
}

// Queued counts as success, as the turn has been taken in; the known refusals each map to an error
// a caller can test with Is.
Error AdmissionError(int result) {
  switch (result) {
    case kAccepted:
    case kQueued:
      return {};
    case kRunning:
      return kErrTurnRunning;
    case kBlockedByRewind:
      return kErrBlockedByRewind;
    case kClosed:
      return kErrAdmissionClosed;
    case kQueueFull:
      return kErrQueueFull;
    default:
      return Errorf("unknown turn admission result %d", result);
  }
}

int Controller::admitGuardedTurn(TurnBody body, bool may_wait, std::string submission_id) {
  return admit(std::move(body), may_wait, false, std::move(submission_id));
}

int Controller::admitGuardedTurnImmediate(TurnBody body, std::string submission_id) {
  return admit(std::move(body), false, true, std::move(submission_id));
}

int Controller::admit(TurnBody body, bool may_wait, bool immediate, std::string submission_id) {
  // Must be worked out before submission_id is moved into Admit. An id of spaces only counts as
  // untracked.
  const bool tracked = !strings::TrimSpace(submission_id).empty();
  auto admitted = admission_->Admit(std::move(body), may_wait, immediate, std::move(submission_id));
  if (admitted.claimed) {
    spawnGuardedTurn(std::move(*admitted.claimed));
  } else if (admitted.result == kQueueFull && !tracked) {
    // Tracked callers learn of the refusal from the error value instead.
    emitNotice(event::Level::kWarn,
               "input was not accepted: the pending turn queue is full — please resend after the current turn "
               "finishes");
  }
  return admitted.result;
}

// Runs one admitted turn as two tasks. The marker has to be on the context before either task
// copies it, and the autosave task takes its copy before the second one moves claim away.
void Controller::spawnGuardedTurn(TurnAdmission::Claimed claim) {
  // The runner's recovery is recorded on the turn's own context.
  claim.ctx = WithValue(claim.ctx, kRecoveryKey, GuardedTurnRecovery{});
  tasks_->Go([this, ctx = claim.ctx](const Context&) { autosaveTask(ctx); });
  tasks_->Go([this, claim = std::move(claim)](const Context&) mutable { runTurnTask(std::move(claim)); });
}

void Controller::autosaveTask(Context turn_ctx) {
  snapshots_->AutosaveUntilDone(turn_ctx, [this] { return Snapshot(); });
  admission_->AutosaveDone();
}

void Controller::runTurnTask(TurnAdmission::Claimed claim) {
  Error err = RunBody(claim.body, claim.ctx);
  // Frees what the body captured before the turn-done event goes out.
  claim.body = nullptr;
  // Read before claim.cancel(), which would make every turn look cancelled. The cancel then ends
  // the context the autosave task was given.
  bool cancelled = claim.ctx.Done();
  claim.cancel();
  const auto* recovery = claim.ctx.Value(kRecoveryKey);
  bool attempted = recovery != nullptr && recovery->attempted->load();
  finishGuardedTurn(std::move(err), cancelled, attempted, event::SubmissionIDFromContext(claim.ctx));
}

void Controller::finishGuardedTurn(Error err, bool cancelled, bool recovery_attempted,
                                   std::string submission_id) {
  // End comes before the event and EndDelivery after it: in between, the turn counts as finishing,
  // so a new one parks instead of starting ahead of this turn's event. A cancel may be known from
  // the context or from End, and either makes the turn cancelled.
  bool was_canceling = admission_->End();
  Outcome outcome = normalizedTurnOutcome(err, cancelled || was_canceling);
  sink_->Emit(turnDoneEvent(outcome.text, outcome.err, recovery_attempted, std::move(submission_id)));
  finishTurnDoneDelivery();
}

event::Event Controller::turnDoneEvent(const std::string& outcome, const Error& err, bool recovery_attempted,
                                       std::string submission_id) const {
  event::Event e;
  e.kind = event::Kind::kTurnDone;
  e.submission_id = std::move(submission_id);
  e.run_outcome = outcome;
  e.recovery_attempted = outcome != event::kRunCancelled && recovery_attempted;
  if (imageGenerationModel().second) e.image_generation = latestImageGenerationRequest();
  if (outcome != event::kRunFailed) return e;
  if (const auto* readiness = err.As<agent::FinalReadinessError>()) {
    e.err = Error::New(kReadinessIncompleteText);
    // The open steps by name, one a line, so that every view can say which they are.
    e.text = strings::Join(readiness->open_steps, "\n");
    e.failure_code = "readiness_incomplete";
    e.can_resume = true;
    return e;
  }
  provider::FailureClass failure = provider::ClassifyFailure(err);
  bool completed_plan = lastRunCompletedTodoPlan();
  // A silent outcome may say failed and carry no error, hence the test. The view gets explained
  // text, while the failure code comes from the original error.
  if (err) e.err = Error::New(explainError(err));
  e.failure_code = failure.code;
  e.can_resume = failure.resumable || completed_plan;
  e.final_summary_failed = completed_plan;
  return e;
}

// Starts at most one parked turn; that turn's own end starts the next, so the queue empties one by
// one.
void Controller::finishTurnDoneDelivery() {
  if (auto next = admission_->EndDelivery()) spawnGuardedTurn(std::move(*next));
}

size_t Controller::DropQueued(const std::vector<std::string>& submission_ids) {
  return admission_->Drop(submission_ids);
}

bool Controller::StartParkedTurns() {
  auto next = admission_->StartParked();
  if (!next) return false;
  spawnGuardedTurn(std::move(*next));
  return true;
}

// Hands err back unchanged, so it can wrap a return. The flag is only ever raised here, so a later
// run without recovery within the same turn does not clear it.
Error Controller::recordRunnerRecovery(const Context& ctx, Error err) {
  const auto* recovery = ctx.Value(kRecoveryKey);
  if (recovery == nullptr) return err;
  if (agent_->LastRunRecoveryAttempted()) recovery->attempted->store(true);
  return err;
}

bool Controller::lastRunCompletedTodoPlan() const { return agent_->LastRunCompletedTodoPlan(); }

}  // namespace kestrune::control
