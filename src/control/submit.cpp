// The submission entry points: where each piece of user input goes; the tracked
// submissions, the reference turns and the shell commands are the submission's own
// (turn_submission.h).
#include "base/strings.h"
#include "control/admission.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/visible_turn_loop.h"
#include "control/session_agent.h"
#include "control/guarded_turns.h"
#include "control/turn_admission.h"
#include "control/turn_submission.h"
#include "control/recognizers.h"
#include "event/event.h"

namespace kestrune::control {

namespace {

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
  return submission_->Acknowledged(display, input, [&] { submit(input, display, ""); });
}

Result<SubmissionDisposition> Controller::SubmitTrackedDisplay(std::string_view submission_id,
                                                               std::string_view display,
                                                               std::string_view input) {
  return submission_->Tracked(submission_id, display, input,
                              "tracked model submission does not accept local commands",
                              TurnSubmission::Park::kNever);
}

Result<SubmissionDisposition> Controller::QueueTrackedDisplay(std::string_view submission_id,
                                                              std::string_view display,
                                                              std::string_view input) {
  return submission_->Tracked(submission_id, display, input, "tracked turn queue does not accept local commands",
                              TurnSubmission::Park::kWhileRunning);
}

Result<SubmissionDisposition> Controller::SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                                        std::string_view display,
                                                                        std::string_view input) {
  return submission_->Tracked(submission_id, display, input,
                              "tracked model submission does not accept local commands",
                              TurnSubmission::Park::kImmediate);
}

Result<SubmissionDisposition> Controller::SubmitTrackedExactImmediate(std::string_view submission_id,
                                                                      std::string_view display,
                                                                      std::string_view input) {
  return submission_->TrackedExactImmediate(submission_id, display, input);
}

Result<SubmissionDisposition> Controller::SteerTrackedDisplay(std::string_view submission_id,
                                                              std::string_view display,
                                                              std::string_view input) {
  return submission_->SteerTracked(submission_id, display, input);
}

Error Controller::SubmitResumeDisplay(std::string_view display, std::string_view input) {
  return submission_->Resume(display, input);
}

void Controller::SubmitUserTurn(std::string_view input, std::string_view display) {
  (void)submission_->AdmitRefTurn(std::string(input), std::string(input), std::string(display), "", false,
                                  TurnSubmission::Park::kNever, "");
}

void Controller::RunShell(std::string_view command) { submission_->RunShell(command); }

}  // namespace kestrune::control
