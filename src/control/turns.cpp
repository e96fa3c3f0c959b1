// The turn operations of the session interface: sending, the synchronous chat turn,
// steering, cancelling and the run-state queries.
#include "agent/executor.h"
#include "base/strings.h"
#include "control/approval_manager.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/questions.h"
#include "control/wait_counter.h"
#include "jobs/manager.h"

namespace kestrune::control {

Error Controller::goalLoop(const Context& ctx, std::string_view text, std::string_view raw) {
  if (orchestrator_) return orchestrator_->RunGoalLoop(ctx, text, raw);
  return runVisibleTurnWithRawDisplay(ctx, std::string(text), std::string(raw), "", "");
}

void Controller::SendWithRaw(std::string_view text, std::string_view raw) {
  (void)admitGuardedTurn([this, text = std::string(text),
                          raw = std::string(raw)](const Context& ctx) { return goalLoop(ctx, text, raw); },
                         false, "");
}

Error Controller::RunTurn(const Context& ctx, std::string_view text) {
  auto [turn_ctx, cancel] = WithCancel(ctx);
  {
    std::unique_lock lock(mu_);
    if (running_ || finishing_ || rewinding_ || closed_) {
      lock.unlock();
      cancel();
      return kErrTurnRunning;
    }
    beginRunLocked(cancel, "");
  }
  Error err = goalLoop(turn_ctx, text, text);
  {
    std::lock_guard lock(mu_);
    running_ = false;
    cancel_ = nullptr;
    canceling_ = false;
    active_run_generation_ = 0;
    active_submission_id_.clear();
    active_run_started_at_ = 0;
  }
  cancel();
  foreground_wg_->Done();
  return err;
}

Error Controller::steeringFallback(const Context& ctx, const std::string& text) {
  VisibleTurn turn{text, text, {}};
  // A chat sender steering a turn must not reach local files through a reference.
  turn.refs = composer_ ? composer_->ResolveScopedRefs(ctx, text) : ResolveScopedRefs(ctx, text);
  if (orchestrator_) return orchestrator_->RunVisibleTurn(ctx, turn);
  for (const auto& notice : turn.refs.notices) emitNotice(event::Level::kWarn, notice);
  if (turn.refs.context.empty()) return Run(ctx, text);
  return Run(ctx, turn.refs.context + "\n\n" + text);
}

bool Controller::SteerRunning(const std::string& text) {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = running_;
  }
  return running && executor_ && executor_->Steer(text);
}

void Controller::Steer(std::string text) {
  if (SteerRunning(text)) return;
  (void)admitGuardedTurn(
      [this, text = std::move(text)](const Context& ctx) { return steeringFallback(ctx, text); }, true, "");
}

bool Controller::SteerConsumed() const {
  return !executor_ || executor_->SteerConsumed();
}

void Controller::Cancel() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    if (cancel) canceling_ = true;
  }
  if (cancel) {
    questions_->DropAll();
    approval_->clearAll();
    cancel();
  } else if (goals_) {
    goals_->StopActive();
  }
}

bool Controller::CancelRun(uint64_t generation) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (generation == 0 || generation != active_run_generation_ || !(running_ || finishing_) || !cancel_) {
      return false;
    }
    canceling_ = true;
    cancel = cancel_;
  }
  questions_->DropAll();
  approval_->clearAll();
  cancel();
  return true;
}

bool Controller::Running() const {
  std::lock_guard lock(mu_);
  return running_ || finishing_ || rewinding_;
}

bool Controller::CancelRequested() const {
  std::lock_guard lock(mu_);
  return canceling_;
}

RuntimeStatus Controller::RuntimeStatus() const {
  control::RuntimeStatus s;
  {
    std::lock_guard lock(mu_);
    s.Running = running_ || finishing_ || rewinding_;
    s.CancelRequested = canceling_;
    s.SubmissionID = active_submission_id_;
    s.RunGeneration = active_run_generation_;
    s.TurnStartedAt = active_run_started_at_;
  }
  s.PendingPrompt = questions_->Pending();
  s.PendingPrompt = s.PendingPrompt || approval_->hasPending();
  if (jobs_) s.BackgroundJobs = static_cast<int64_t>(jobs_->RunningForSession(parentSessionID()).size());
  s.Cancellable = s.Running || s.PendingPrompt;
  return s;
}

void Controller::markCompletionGateBypass(std::string_view reason) {
  std::string_view trimmed = strings::TrimSpace(reason);
  if (trimmed.empty()) return;
  std::lock_guard lock(mu_);
  if (completion_gate_bypass_.empty()) completion_gate_bypass_ = std::string(trimmed);
}

std::string Controller::completionGateBypass() const {
  std::lock_guard lock(mu_);
  return completion_gate_bypass_;
}

}  // namespace kestrune::control
