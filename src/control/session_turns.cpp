// Each call of the turns group passed to the owner that keeps it.
#include "control/session_turns.h"

#include <utility>

#include "control/busy_refusals.h"
#include "control/guarded_turns.h"
#include "control/local_commands.h"
#include "control/service_records.h"
#include "control/session_lifecycle.h"
#include "control/turn_admission.h"
#include "control/turn_run.h"
#include "control/turn_submission.h"
#include "provider/message.h"

namespace kestrune::control {

// Passes each call to one of the owners in parts_ and adds little more than the arguments that
// tell similar calls apart. A submitted line goes to the local commands first, while plain sends,
// tracked turns, steering and shell commands go straight to the submission. The parts are moved in
// once and stay const, and their pointers are used without a check, so each part must be set
// before a call that needs it.
SessionTurns::SessionTurns(Parts parts) : parts_(std::move(parts)) {}

// Defined here, where LocalCommands is a complete type: the header only declares it, and the
// unique_ptr in the parts needs the full type to delete it.
SessionTurns::~SessionTurns() = default;

// The same text serves as the raw text too, which is the one difference from SendWithRaw.
void SessionTurns::Send(std::string_view text) { parts_.submission->Send(text, text); }

void SessionTurns::SendWithRaw(std::string_view text, std::string_view raw) { parts_.submission->Send(text, raw); }

Error SessionTurns::Run(const Context& ctx, std::string_view text) { return parts_.run->Run(ctx, text); }

Error SessionTurns::RunTurn(const Context& ctx, std::string_view text) { return parts_.submission->RunSync(ctx, text); }

void SessionTurns::RunShell(std::string_view command) { parts_.submission->RunShell(command); }

void SessionTurns::Submit(std::string_view input) { parts_.local->Submit(input, "", ""); }

// The order changes on the way: the face takes the display first, the local commands take the
// input first. All of them are string views, so the compiler would not notice a swap.
void SessionTurns::SubmitDisplay(std::string_view display, std::string_view input) {
  parts_.local->Submit(input, display, "");
}

// The lambda refers to this call's own arguments, so it may be run only before Acknowledged
// returns.
Error SessionTurns::SubmitDisplayAcknowledged(std::string_view display, std::string_view input) {
  return parts_.submission->Acknowledged(display, input, [&] { parts_.local->Submit(input, display, ""); });
}

void SessionTurns::SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view original) {
  parts_.local->Submit(input, display, original);
}

void SessionTurns::SubmitHTTP(std::string_view input) { parts_.local->SubmitHTTP(input, ""); }

// Goes past the local commands, so "!ls" here is words for the model. The result of the admission
// is dropped, and the caller does not learn of a refusal.
void SessionTurns::SubmitUserTurn(std::string_view input, std::string_view display) {
  (void)parts_.submission->AdmitRefTurn(std::string(input), std::string(input), std::string(display), "", false,
                                        TurnSubmission::Park::kNever, "");
}

// With kNever a turn given while another runs is refused and not parked.
Result<SubmissionDisposition> SessionTurns::SubmitTrackedDisplay(std::string_view submission_id,
                                                                 std::string_view display, std::string_view input) {
  return parts_.submission->Tracked(submission_id, display, input, kErrSubmissionTakesNoLocalCommand,
                                    TurnSubmission::Park::kNever);
}

// Differs from SubmitTrackedDisplay in the parking choice alone.
Result<SubmissionDisposition> SessionTurns::SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                                          std::string_view display,
                                                                          std::string_view input) {
  return parts_.submission->Tracked(submission_id, display, input, kErrSubmissionTakesNoLocalCommand,
                                    TurnSubmission::Park::kImmediate);
}

Result<SubmissionDisposition> SessionTurns::SubmitTrackedExactImmediate(std::string_view submission_id,
                                                                        std::string_view display,
                                                                        std::string_view input) {
  return parts_.submission->TrackedExactImmediate(submission_id, display, input);
}

// With kWhileRunning a turn given while another runs is parked and answered as queued. A local
// command is refused with an error of the queue's own.
Result<SubmissionDisposition> SessionTurns::QueueTrackedDisplay(std::string_view submission_id,
                                                                std::string_view display, std::string_view input) {
  return parts_.submission->Tracked(submission_id, display, input, kErrQueueTakesNoLocalCommand,
                                    TurnSubmission::Park::kWhileRunning);
}

size_t SessionTurns::DropQueued(const std::vector<std::string>& submission_ids) {
  return parts_.turns->DropQueued(submission_ids);
}

void SessionTurns::Steer(std::string text) { parts_.submission->Steer(std::move(text)); }

bool SessionTurns::SteerConsumed() const { return parts_.conversation->SteerConsumed(); }

Result<SubmissionDisposition> SessionTurns::SteerTrackedDisplay(std::string_view submission_id,
                                                                std::string_view display, std::string_view input) {
  return parts_.submission->SteerTracked(submission_id, display, input);
}

void SessionTurns::Cancel() { parts_.turns->Cancel(); }

bool SessionTurns::CancelRequested() const { return parts_.turns->Admission().CancelRequested(); }

// Busy also covers a turn that is still finishing, so this can be true after the turn-done event.
bool SessionTurns::Running() const { return parts_.turns->Admission().Busy(); }

// The return type is looked up in the namespace here. Inside the class the same name means this
// method, which is why the header writes control::RuntimeStatus.
RuntimeStatus SessionTurns::RuntimeStatus() const { return parts_.turns->Status(); }

int64_t SessionTurns::Turn() const { return parts_.run->Turn(); }

const std::string& SessionTurns::Label() const { return parts_.life->Label(); }

const std::string& SessionTurns::WorkspaceRoot() const { return parts_.life->WorkspaceRoot(); }

const std::string& SessionTurns::SessionDir() const { return parts_.life->SessionDir(); }

// A copy, unlike the three references above: a new, resumed or rebound session changes the path.
std::string SessionTurns::SessionPath() const { return parts_.life->SessionPath(); }

std::string SessionTurns::SettledSessionPath() const { return parts_.life->SettledSessionPath(); }

void SessionTurns::SetSessionPath(std::string_view path) { parts_.life->SetSessionPath(path); }

Error SessionTurns::NewSession() { return parts_.life->NewSession(); }

Error SessionTurns::ClearSession() { return parts_.life->ClearSession(); }

void SessionTurns::Resume(std::shared_ptr<agent::Session> session, std::string_view path) {
  parts_.life->Resume(std::move(session), path);
}

std::vector<provider::Message> SessionTurns::History() const { return parts_.conversation->History(); }

std::optional<ToolResultData> SessionTurns::ToolResult(std::string_view call_id) const {
  return parts_.conversation->ToolResult(call_id);
}

// The face keeps no record of having closed; closing just once is up to the function it was
// handed.
void SessionTurns::Close() { parts_.close(); }

}  // namespace kestrune::control
