/*
 * Filters text that arrives from chat before it reaches the session. Input whose first non-blank
 * character is '!' ends in a warning; the rest goes on to the controller's turns. The submitting
 * methods share one check that warns as it refuses, so they only have to stop. Running a turn
 * skips the check and afterwards starts what was parked.
 */
#include "control/chat_controller.h"

#include "base/strings.h"
#include "control/guarded_turns.h"
#include "control/service_records.h"
#include "control/turn_submission.h"
#include "event/event.h"
#include "event/sink.h"
#include "provider/message.h"

namespace kestrune::control {

bool ChatController::refusedAsShell(std::string_view input) {
  // Leading blanks do not hide the mark: "  !ls" is refused, while "say !ls" and blank input pass.
  if (!strings::TrimSpace(input).starts_with('!')) return false;
  ctl_->Submission().Warn(kErrChatShell.Text());
  return true;
}

void ChatController::RunShell(std::string_view) {
  ctl_->Submission().Warn(kErrChatShell.Text());
}

void ChatController::Submit(std::string_view input) {
  if (!refusedAsShell(input)) ctl_->TurnsGroup().Submit(input);
}

void ChatController::SubmitDisplay(std::string_view display, std::string_view input) {
  if (!refusedAsShell(input)) ctl_->TurnsGroup().SubmitDisplay(display, input);
}

Error ChatController::SubmitDisplayAcknowledged(std::string_view display, std::string_view input) {
  // The user has already been warned here; the returned kind lets the caller tell this refusal
  // from the session's own errors.
  if (refusedAsShell(input)) return kErrChatShell;
  return ctl_->TurnsGroup().SubmitDisplayAcknowledged(display, input);
}

Error ChatController::RunTurn(const Context& ctx, std::string_view text) {
  // Kept in a local so that the caller gets the chat turn's result, whatever the parked start
  // returns.
  Error err = ctl_->TurnsGroup().RunTurn(ctx, text);
  // Whatever was queued behind the chat turn runs now; a refused chat turn left the
  // queue to the turn that is running.
  (void)ctl_->Turns().StartParked();
  return err;
}

void ChatController::SubmitEditedDisplay(std::string_view display, std::string_view input,
                                         std::string_view original) {
  if (!refusedAsShell(input)) ctl_->TurnsGroup().SubmitEditedDisplay(display, input, original);
}

}  // namespace kestrune::control
