// Turn admission, the parked-turn queue and the end of every admitted turn: its
// outcome and its one turn-done event.
#include "control/guarded_turns.h"

#include <atomic>
#include <exception>

#include "agent/readiness_error.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "control/admission.h"
#include "control/collaborators.h"
#include "control/explain_error.h"
#include "control/session_snapshots.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/said_forms.h"
#include "i18n/shown.h"
#include "provider/message.h"
#include "provider/retry.h"

namespace kestrune::control {

namespace {

// Set when the runner attempted an automatic recovery during the turn.
struct GuardedTurnRecovery {
  // Shared by pointer because the context gives out only a const view of this value: the flag can
  // still be set through it, and copies of the struct share the one flag.
  std::shared_ptr<std::atomic<bool>> attempted = std::make_shared<std::atomic<bool>>(false);
};
const ContextKey<GuardedTurnRecovery> kRecoveryKey{"guarded turn recovery"};

const std::string kReadinessIncompleteText = "Some task steps remain incomplete.";

// The text of a turn's end, and the error to explain. The error is set only for a real failure: a
// cancel or a silent outcome has none, even when the silent text is "failed".
struct Outcome {
  std::string text;
  Error err;
};

// The order decides. A silent outcome keeps its own text even if the turn was also cancelled, and
// a cancel hides whatever else went wrong: a body that returns "disk full" after a cancel ends as
// cancelled, with no error.
Outcome normalizedTurnOutcome(const Error& err, bool cancelled) {
  if (const auto* silent = err.As<SilentRunOutcome>()) return {silent->outcome, {}};
  if (cancelled || err.Is(kErrCanceled)) return {std::string(event::kRunCancelled), {}};
  if (err) return {std::string(event::kRunFailed), err};
  return {std::string(event::kRunCompleted), {}};
}

// The body's error, or the error of what it threw: a throwing body fails its turn,
// never the session.
Error RunBody(const TurnBody& body, const Context& ctx) {
  // An exception that got past here would skip finish, so the turn would never be ended in the
  // admission and no turn-done event would go out.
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
  // Carries the struct as the error's detail, which is where normalizedTurnOutcome looks for it
  // with As.
  return Error::WithDetail(outcome, *this);
}

Error TurnRunningRefusal() {
  // The words are for the user while the kind stays, so callers can still test the result with
  // Is(kErrTurnRunning).
  return i18n::SayKeptKind(i18n::text::kErrTurnAlreadyRunning, kErrTurnRunning);
}

Error LocalCommandRefusal(const Error& kind) {
  // Any kind but the queue's and the guidance's gets the words for a submission.
  const i18n::Text& said =
      kind.SameAs(kErrQueueTakesNoLocalCommand)      ? i18n::text::kErrTrackedQueueLocalCommand
      : kind.SameAs(kErrGuidanceTakesNoLocalCommand) ? i18n::text::kErrTrackedGuidanceLocalCommand
                                                     : i18n::text::kErrTrackedSubmissionLocalCommand;
  return i18n::SayKeptKind(said, kind);
}

Error AdmissionError(int result) {
  switch (result) {
    case kAccepted:
    case kQueued:
      return {};
    case kRunning:
      return TurnRunningRefusal();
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

GuardedTurns::GuardedTurns(Parts parts) : parts_(std::move(parts)) {}

int GuardedTurns::Admit(TurnBody body, bool may_wait, bool immediate, std::string submission_id) {
  // Taken before the id is moved into the admission below. An id of blanks only, such as " ",
  // counts as untracked.
  const bool tracked = !strings::TrimSpace(submission_id).empty();
  auto admitted = parts_.admission->Admit(std::move(body), may_wait, immediate, std::move(submission_id));
  // A claim comes back only when the turn may start now. A queued body stays in the admission
  // until EndDelivery or StartParked hands it out.
  if (admitted.claimed) {
    spawn(std::move(*admitted.claimed));
  } else if (admitted.result == kQueueFull && !tracked) {
    // Tracked callers learn of the refusal from the error value instead.
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::Level::kWarn;
    e.text =
        "input was not accepted: the pending turn queue is full — please resend after the current turn "
        "finishes";
    parts_.sink->Emit(e);
  }
  return admitted.result;
}

void GuardedTurns::spawn(TurnAdmission::Claimed claim) {
  // The runner's recovery is recorded on the turn's own context.
  claim.ctx = WithValue(claim.ctx, kRecoveryKey, GuardedTurnRecovery{});
  // Must come before the next line, which moves claim away. Both tasks ignore the group's context
  // and follow the turn's own, and both use this, so the group has to be joined before the owner
  // goes.
  parts_.tasks->Go([this, ctx = claim.ctx](const Context&) { autosaveTask(ctx); });
  parts_.tasks->Go([this, claim = std::move(claim)](const Context&) mutable { runTask(std::move(claim)); });
}

void GuardedTurns::autosaveTask(Context turn_ctx) {
  parts_.snapshots->AutosaveUntilDone(turn_ctx, parts_.autosave);
  parts_.admission->AutosaveDone();
}

void GuardedTurns::runTask(TurnAdmission::Claimed claim) {
  Error err = RunBody(claim.body, claim.ctx);
  // Frees the body and whatever it captured before the turn-done event is delivered.
  claim.body = nullptr;
  // Read before the cancel below, which itself marks the context done; the other way round every
  // turn would end as cancelled. That cancel also lets the autosave task, which runs until this
  // context is done, come to its end.
  bool cancelled = claim.ctx.Done();
  claim.cancel();
  const auto* recovery = claim.ctx.Value(kRecoveryKey);
  bool attempted = recovery != nullptr && recovery->attempted->load();
  finish(std::move(err), cancelled, attempted, event::SubmissionIDFromContext(claim.ctx));
}

void GuardedTurns::finish(Error err, bool cancelled, bool recovery_attempted, std::string submission_id) {
  // The event is emitted between End and EndDelivery: the body no longer counts as running, but
  // the next turn cannot start yet. End also tells of a cancel that came after runTask had read
  // the context.
  bool was_canceling = parts_.admission->End();
  Outcome outcome = normalizedTurnOutcome(err, cancelled || was_canceling);
  parts_.sink->Emit(turnDone(outcome.text, outcome.err, recovery_attempted, std::move(submission_id)));
  // Hands out at most one parked turn, whose own finish fetches the one after it, so the queue
  // drains in a chain.
  if (auto next = parts_.admission->EndDelivery()) spawn(std::move(*next));
}

event::Event GuardedTurns::turnDone(const std::string& outcome, const Error& err, bool recovery_attempted,
                                    std::string submission_id) const {
  event::Event e;
  e.kind = event::Kind::kTurnDone;
  e.submission_id = std::move(submission_id);
  e.run_outcome = outcome;
  e.recovery_attempted = outcome != event::kRunCancelled && recovery_attempted;
  e.image_generation = parts_.agent->TurnImageGeneration();
  if (outcome != event::kRunFailed) return e;
  // Checked before the general classification, since open steps have fixed words and a code of
  // their own and can always be resumed.
  if (const auto* readiness = err.As<agent::FinalReadinessError>()) {
    e.err = Error::New(kReadinessIncompleteText);
    // The open steps by name, one a line, so that every view can say which they are.
    e.text = strings::Join(readiness->open_steps, "\n");
    e.failure_code = "readiness_incomplete";
    e.can_resume = true;
    return e;
  }
  provider::FailureClass failure = provider::ClassifyFailure(err);
  bool completed_plan = parts_.agent->LastRunCompletedTodoPlan();
  // A silent outcome of "failed" arrives here without an error: it still gets a failure code, but
  // no error text.
  if (err) e.err = Error::New(explainError(err));
  e.failure_code = failure.code;
  e.can_resume = failure.resumable || completed_plan;
  e.final_summary_failed = completed_plan;
  return e;
}

size_t GuardedTurns::DropQueued(const std::vector<std::string>& submission_ids) {
  return parts_.admission->Drop(submission_ids);
}

bool GuardedTurns::StartParked() {
  auto next = parts_.admission->StartParked();
  if (!next) return false;
  spawn(std::move(*next));
  return true;
}

Error GuardedTurns::RunSync(const Context& ctx, const std::function<Error(const Context&)>& body) {
  // A cancel of its own under the caller's context, handed to the admission so that Cancel reaches
  // this turn too.
  auto [turn_ctx, cancel] = WithCancel(ctx);
  if (!parts_.admission->BeginSync(cancel)) {
    cancel();
    return TurnRunningRefusal();
  }
  Error err = body(turn_ctx);
  // No turn-done event and no autosave task here: the caller gets the error directly.
  parts_.admission->EndSync();
  return err;
}

bool GuardedTurns::SteerRunning(const std::string& text) {
  return parts_.admission->BodyRunning() && parts_.agent->Steer(text);
}

void GuardedTurns::Cancel() {
  CancelFunc cancel = parts_.admission->Cancel();
  if (cancel) {
    // Dropped before the cancel, so a turn woken by it finds its prompts already gone.
    if (parts_.drop_prompts) parts_.drop_prompts();
    cancel();
  } else if (parts_.goals) {
    parts_.goals->StopActive();
  }
}

bool GuardedTurns::CancelRun(uint64_t generation) {
  CancelFunc cancel = parts_.admission->CancelRun(generation);
  // Unlike Cancel, a miss leaves the active goal alone, because the caller meant one particular
  // turn.
  if (!cancel) return false;
  if (parts_.drop_prompts) parts_.drop_prompts();
  cancel();
  return true;
}

RuntimeStatus GuardedTurns::Status() const {
  RuntimeStatus s;
  TurnAdmission::Status now = parts_.admission->Current();
  s.Running = now.busy;
  s.CancelRequested = now.cancel_requested;
  s.SubmissionID = std::move(now.submission_id);
  s.RunGeneration = now.generation;
  s.TurnStartedAt = now.started_at;
  s.PendingPrompt = parts_.pending_prompt && parts_.pending_prompt();
  if (parts_.background_jobs) s.BackgroundJobs = parts_.background_jobs();
  // A waiting prompt can be cancelled even when no turn runs.
  s.Cancellable = s.Running || s.PendingPrompt;
  return s;
}

Error GuardedTurns::RecordRunnerRecovery(const Context& ctx, Error err) {
  const auto* recovery = ctx.Value(kRecoveryKey);
  if (recovery == nullptr) return err;
  // Only ever raised: a later run in the same turn that needed no recovery does not take it back.
  if (parts_.agent->LastRunRecoveryAttempted()) recovery->attempted->store(true);
  return err;
}

}  // namespace kestrune::control
