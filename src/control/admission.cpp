// Turn admission, the parked-turn queue and the end of every admitted turn: its
// outcome and its one turn-done event.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "agent/executor.h"
#include "agent/readiness_error.h"
#include "base/format.h"
#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "control/admission.h"
#include "base/task_group.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/explain_error.h"
#include "control/wait_counter.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/retry.h"

namespace kestrune::control {

struct Controller::Claim {
  Context ctx;
  CancelFunc cancel;
};

struct Controller::ClaimedTurn {
  Claim claim;
  TurnBody body;
};

namespace {

// Set when the runner attempted an automatic recovery during the turn.
struct GuardedTurnRecovery {
  std::shared_ptr<std::atomic<bool>> attempted = std::make_shared<std::atomic<bool>>(false);
};
const ContextKey<GuardedTurnRecovery> kRecoveryKey{"guarded turn recovery"};

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const std::string kReadinessIncompleteText = "Some task steps remain incomplete.";

struct Outcome {
  std::string text;
  Error err;
};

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
  std::unique_lock lock(mu_);
  int result =
      decideAdmission({closed_, rewinding_, running_, finishing_, parked_turns_.size()}, may_wait, immediate);
  if (result == kAccepted) {
    Claim claim = claimGuardedTurnLocked(submission_id);
    lock.unlock();
    spawnGuardedTurn(std::move(claim), std::move(body));
  } else if (result == kQueued) {
    parked_turns_.push_back(ParkedTurn{std::move(body), std::move(submission_id)});
  } else if (result == kQueueFull) {
    lock.unlock();
    // Tracked callers learn of the refusal from the error value instead.
    if (strings::TrimSpace(submission_id).empty()) {
      emitNotice(
          event::Level::kWarn,
          "input was not accepted: the pending turn queue is full — please resend after the current turn "
          "finishes");
    }
  }
  return result;
}

Controller::Claim Controller::claimGuardedTurnLocked(const std::string& submission_id) {
  // Not the admitting caller's context: the turn ends when its body returns or the
  // controller cancels it, not when the caller goes away.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context turn_ctx = WithValue(ctx, kRecoveryKey, GuardedTurnRecovery{});
  turn_ctx = event::WithSubmissionID(turn_ctx, submission_id);
  beginRunLocked(cancel, submission_id);
  autosave_wg_->Add(1);
  return Claim{turn_ctx, cancel};
}

void Controller::beginRunLocked(CancelFunc cancel, std::string_view submission_id) {
  cancel_ = std::move(cancel);
  running_ = true;
  canceling_ = false;
  active_run_generation_ = ++run_generation_;
  active_submission_id_ = std::string(strings::TrimSpace(submission_id));
  active_run_started_at_ = NowMillis();
  foreground_wg_->Add(1);
}

void Controller::spawnGuardedTurn(Claim claim, TurnBody body) {
  tasks_->Go([this, ctx = claim.ctx](const Context&) { autosaveTask(ctx); });
  tasks_->Go([this, claim = std::move(claim), body = std::move(body)](const Context&) mutable {
    runTurnTask(std::move(claim), std::move(body));
  });
}

void Controller::autosaveTask(Context turn_ctx) {
  while (!turn_ctx.WaitFor(autosave_interval_)) {
    if (snapshots_) {
      snapshots_->Autosave(turn_ctx);
    } else if (Error err = Snapshot()) {
      log::Warn("controller: mid-turn snapshot", {{"err", err}});
    }
  }
  autosave_wg_->Done();
}

void Controller::runTurnTask(Claim claim, TurnBody body) {
  Error err = RunBody(body, claim.ctx);
  body = nullptr;
  bool cancelled = claim.ctx.Done();
  claim.cancel();
  const auto* recovery = claim.ctx.Value(kRecoveryKey);
  bool attempted = recovery != nullptr && recovery->attempted->load();
  finishGuardedTurn(std::move(err), cancelled, attempted, event::SubmissionIDFromContext(claim.ctx));
}

void Controller::finishGuardedTurn(Error err, bool cancelled, bool recovery_attempted,
                                   std::string submission_id) {
  bool was_canceling;
  {
    std::lock_guard lock(mu_);
    was_canceling = canceling_;
    running_ = false;
    finishing_ = true;
    cancel_ = nullptr;
    canceling_ = false;
  }
  Outcome outcome = normalizedTurnOutcome(err, cancelled || was_canceling);
  foreground_wg_->Done();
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
  if (err) e.err = Error::New(explainError(err));
  e.failure_code = failure.code;
  e.can_resume = failure.resumable || completed_plan;
  e.final_summary_failed = completed_plan;
  return e;
}

void Controller::finishTurnDoneDelivery() {
  std::unique_lock lock(mu_);
  finishing_ = false;
  auto next = claimNextParkedLocked();
  lock.unlock();
  if (next) spawnGuardedTurn(std::move(next->claim), std::move(next->body));
}

size_t Controller::DropQueued(const std::vector<std::string>& submission_ids) {
  std::deque<ParkedTurn> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = parked_turns_.begin(); it != parked_turns_.end();) {
      if (!it->submission_id.empty() && std::ranges::find(submission_ids, it->submission_id) != submission_ids.end()) {
        dropped.push_back(std::move(*it));
        it = parked_turns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their bodies never run; they go outside the lock, as a closed controller's do.
  return dropped.size();
}

bool Controller::StartParkedTurns() {
  std::unique_lock lock(mu_);
  if (running_ || finishing_ || rewinding_ || closed_ || parked_turns_.empty()) return false;
  auto next = claimNextParkedLocked();
  lock.unlock();
  spawnGuardedTurn(std::move(next->claim), std::move(next->body));
  return true;
}

std::optional<Controller::ClaimedTurn> Controller::claimNextParkedLocked() {
  if (closed_ || parked_turns_.empty()) {
    active_run_generation_ = 0;
    active_submission_id_.clear();
    active_run_started_at_ = 0;
    return std::nullopt;
  }
  ParkedTurn next = std::move(parked_turns_.front());
  parked_turns_.pop_front();
  // Claimed in the caller's critical section, so no other admission gets in between.
  return ClaimedTurn{claimGuardedTurnLocked(next.submission_id), std::move(next.body)};
}

Error Controller::recordRunnerRecovery(const Context& ctx, Error err) {
  const auto* recovery = ctx.Value(kRecoveryKey);
  if (recovery == nullptr) return err;
  bool attempted = false;
  if (runner_) {
    attempted = runner_->LastRunRecoveryAttempted();
  } else if (executor_) {
    attempted = executor_->LastRunRecoveryAttempted();
  }
  if (attempted) recovery->attempted->store(true);
  return err;
}

bool Controller::lastRunCompletedTodoPlan() const {
  return executor_ && executor_->LastRunCompletedTodoPlan();
}

}  // namespace kestrune::control
