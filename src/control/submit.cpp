// The submission entry points: where each piece of user input goes; the local
// commands are their owner's (local_commands.h), the tracked submissions, the
// reference turns and the shell commands the submission's (turn_submission.h).
#include "base/strings.h"
#include "control/admission.h"
#include "control/collaborators.h"
#include "control/controller.h"
#include "control/visible_turn_loop.h"
#include "control/session_agent.h"
#include "control/guarded_turns.h"
#include "control/local_commands.h"
#include "control/turn_admission.h"
#include "control/turn_submission.h"
#include "control/recognizers.h"
#include "event/event.h"

namespace kestrune::control {

void Controller::Submit(std::string_view input) { local_->Submit(input, "", ""); }

void Controller::SubmitDisplay(std::string_view display, std::string_view input) {
  local_->Submit(input, display, "");
}

void Controller::SubmitEditedDisplay(std::string_view display, std::string_view input,
                                     std::string_view original) {
  local_->Submit(input, display, original);
}

void Controller::SubmitHTTP(std::string_view input) { local_->SubmitHTTP(input, ""); }

Error Controller::SubmitDisplayAcknowledged(std::string_view display, std::string_view input) {
  return submission_->Acknowledged(display, input, [&] { local_->Submit(input, display, ""); });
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
