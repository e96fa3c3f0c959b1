// The submission entry points: where each piece of user input goes, the tracked
// submissions that tell their caller what became of them, and the reference turn
// that resolves a text's @-references before it runs.
#include "base/strings.h"
#include "control/admission.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/visible_turn_loop.h"
#include "control/session_agent.h"
#include "control/guarded_turns.h"
#include "control/turn_admission.h"
#include "control/recognizers.h"
#include "event/event.h"

namespace kestrune::control {

namespace {

bool LocalInput(std::string_view trimmed) {
  return trimmed.starts_with('/') || trimmed.starts_with('!');
}

constexpr std::string_view kRecoveryPrefix = "<kestrune-recovery>";

}  // namespace

void Controller::Submit(std::string_view input) {
  submit(input, "", "");
}

void Controller::SubmitDisplay(std::string_view display, std::string_view input) {
  submit(input, display, "");
}

void Controller::SubmitEditedDisplay(std::string_view display, std::string_view input,
                                     std::string_view original) {
  submit(input, display, original);
}

void Controller::SubmitHTTP(std::string_view input) {
  submitHTTP(input, "");
}

void Controller::submit(std::string_view input, std::string_view display, std::string_view original) {
  std::string_view trimmed = strings::TrimSpace(input);
  if (submitNoteOrGoal(trimmed, display)) return;
  if (trimmed.starts_with('!')) {
    RunShell(trimmed.substr(1));
    return;
  }
  submitCommandOrTurn(trimmed, input, display, false, original);
}

void Controller::submitHTTP(std::string_view input, std::string_view display) {
  std::string_view trimmed = strings::TrimSpace(input);
  if (submitNoteOrGoal(trimmed, display)) return;
  if (trimmed.starts_with('!')) {
    emitNotice(event::Level::kInfo, "shell commands are unavailable from this frontend");
    return;
  }
  submitCommandOrTurn(trimmed, input, display, true, "");
}

bool Controller::submitNoteOrGoal(std::string_view trimmed, std::string_view display) {
  if (auto note = MemoryQuickAddNote(trimmed)) {
    rememberProjectNote(*note);
    return true;
  }
  if (auto note = RememberCommandNote(trimmed)) {
    rememberProjectNote(*note);
    return true;
  }
  return applyGoalCommand(trimmed, display);
}

Error Controller::SubmitDisplayAcknowledged(std::string_view display, std::string_view input) {
  if (LocalInput(strings::TrimSpace(input))) {
    if (turns_->Admission().RunningNotFinishing()) return kErrTurnRunning;
    submit(input, display, "");
    return {};
  }
  return AdmissionError(runRefTurnWithResolverAdmission(std::string(input), std::string(input),
                                                        std::string(display), "", false, Park::kNever, ""));
}

Result<SubmissionDisposition> Controller::SubmitTrackedDisplay(std::string_view submission_id,
                                                               std::string_view display,
                                                               std::string_view input) {
  return trackedTurn(submission_id, display, input, "tracked model submission does not accept local commands",
                     Park::kNever);
}

Result<SubmissionDisposition> Controller::QueueTrackedDisplay(std::string_view submission_id,
                                                              std::string_view display,
                                                              std::string_view input) {
  return trackedTurn(submission_id, display, input, "tracked turn queue does not accept local commands",
                     Park::kWhileRunning);
}

Result<SubmissionDisposition> Controller::SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                                        std::string_view display,
                                                                        std::string_view input) {
  return trackedTurn(submission_id, display, input, "tracked model submission does not accept local commands",
                     Park::kImmediate);
}

Result<SubmissionDisposition> Controller::SubmitTrackedExactImmediate(std::string_view submission_id,
                                                                      std::string_view display,
                                                                      std::string_view input) {
  if (strings::TrimSpace(submission_id).empty()) return Fail(Error::New("submission ID is required"));
  if (LocalInput(strings::TrimSpace(input))) {
    return Fail(Error::New("tracked model submission does not accept local commands"));
  }
  // The prompt is the input itself: resolving its references would add text that the
  // user never saw and approved.
  TurnBody body = [this, input = std::string(input), display = std::string(display)](const Context& ctx) {
    return loop_->RunVisible(ctx, input, input, display, "");
  };
  int result = admitGuardedTurnImmediate(std::move(body), std::string(submission_id));
  if (result == kAccepted) return SubmissionDisposition(kDispositionAccepted);
  return Fail(AdmissionError(result));
}

Result<SubmissionDisposition> Controller::SteerTrackedDisplay(std::string_view submission_id,
                                                              std::string_view display,
                                                              std::string_view input) {
  if (strings::TrimSpace(submission_id).empty()) return Fail(Error::New("submission ID is required"));
  if (LocalInput(strings::TrimSpace(input))) {
    return Fail(Error::New("tracked guidance does not accept local commands"));
  }
  if (turns_->SteerRunning(std::string(input))) {
    return SubmissionDisposition(kDispositionGuidance);
  }
  return QueueTrackedDisplay(submission_id, display, input);
}

Result<SubmissionDisposition> Controller::trackedTurn(std::string_view submission_id,
                                                      std::string_view display, std::string_view input,
                                                      std::string_view refusal, Park park) {
  if (strings::TrimSpace(submission_id).empty()) return Fail(Error::New("submission ID is required"));
  if (LocalInput(strings::TrimSpace(input))) return Fail(Error::New(std::string(refusal)));
  int result = runRefTurnWithResolverAdmission(std::string(input), std::string(input), std::string(display),
                                               "", false, park, std::string(submission_id));
  if (result == kAccepted) return SubmissionDisposition(kDispositionAccepted);
  if (result == kQueued) return SubmissionDisposition(kDispositionQueued);
  return Fail(AdmissionError(result));
}

Error Controller::SubmitResumeDisplay(std::string_view display, std::string_view input) {
  std::string prompt = std::string(kRecoveryPrefix) + "\n" + std::string(strings::TrimSpace(input));
  return AdmissionError(
      runRefTurnWithResolverAdmission(prompt, prompt, std::string(display), "", false, Park::kNever, ""));
}

void Controller::SubmitUserTurn(std::string_view input, std::string_view display) {
  (void)runRefTurnWithResolverAdmission(std::string(input), std::string(input), std::string(display), "",
                                        false, Park::kNever, "");
}

int Controller::runRefTurnWithResolverAdmission(std::string prompt, std::string ref, std::string display,
                                                std::string original, bool scoped, Park park,
                                                std::string submission_id) {
  TurnBody body = [this, prompt = std::move(prompt), ref = std::move(ref), display = std::move(display),
                   original = std::move(original), scoped](const Context& ctx) {
    return runRefTurnWithResolverSync(ctx, prompt, ref, display, original, scoped);
  };
  if (park == Park::kImmediate) return admitGuardedTurnImmediate(std::move(body), std::move(submission_id));
  return admitGuardedTurn(std::move(body), park == Park::kWhileRunning, std::move(submission_id));
}

Error Controller::runRefTurnWithResolverSync(const Context& ctx, const std::string& prompt,
                                             const std::string& ref, const std::string& display,
                                             const std::string& original, bool scoped) {
  ResolvedRefs refs;
  if (composer_) {
    refs = scoped ? composer_->ResolveScopedRefs(ctx, ref) : composer_->ResolveRefs(ctx, ref);
  } else {
    refs = scoped ? ResolveScopedRefs(ctx, ref) : ResolveRefs(ctx, ref);
  }
  for (auto& notice : refs.notices) emitNotice(event::Level::kInfo, std::move(notice));
  std::string full =
      refs.context.empty() ? prompt : "Referenced context:\n\n" + refs.context + "\n\n" + prompt;
  return loop_->RunVisible(ctx, std::move(full), prompt, display,
                                      strings::TrimSpace(original).empty() ? "" : original);
}

int Controller::admitVisibleTurn(std::string prompt, std::string raw, std::string display,
                                 std::string original) {
  return admitGuardedTurn(
      [this, prompt = std::move(prompt), raw = std::move(raw), display = std::move(display),
       original = std::move(original)](const Context& ctx) {
        return loop_->RunVisible(ctx, prompt, raw, display, original);
      },
      false, "");
}

}  // namespace kestrune::control
