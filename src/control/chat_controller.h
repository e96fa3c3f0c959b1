// What a chat gateway holds of a session: the bot operations of one Controller, with
// the user's shell kept out of reach. A chat sender is not the person at the desktop,
// so nothing it sends runs a shell command; a "!" line it sends as a turn or as
// guidance stays text for the model.
#pragma once

#include <memory>

#include "control/controller.h"
#include "control/service_records.h"
#include "control/session_api.h"

namespace kestrune::control {

// Serves both as the text of the warning and as the error SubmitDisplayAcknowledged returns. As an
// inline variable it is one object across all the sources that include this header.
inline const Error kErrChatShell = Error::New("shell commands are not available from chat");

// Calls about prompts, approval modes and permissions go to the session's ApprovalsGroup, those
// about turns, history and the session's path to its TurnsGroup. The adapter keeps no state beyond
// its pointer, so what it reports is what the session reports at that moment.
class ChatController final : public BotController {
 public:
  // The session must not be null: the methods dereference it without a check.
  explicit ChatController(std::shared_ptr<Controller> session) : ctl_(std::move(session)) {}

  // Runs nothing: the refusal is told to the user as a warning.
  void RunShell(std::string_view command) override;
  // A line that would run a shell command is refused as RunShell is; all else as the
  // session takes it.
  void Submit(std::string_view input) override;
  // Only input decides whether the line is refused; display is not looked at. A display of "!ls"
  // with an input of "explain ls" is passed on.
  void SubmitDisplay(std::string_view display, std::string_view input) override;
  // Unlike the void submits, a refusal also comes back as kErrChatShell, and then nothing was
  // handed to the session.
  Error SubmitDisplayAcknowledged(std::string_view display, std::string_view input) override;
  // When input is refused the session never sees the edit, so original is not acted on either.
  void SubmitEditedDisplay(std::string_view display, std::string_view input,
                           std::string_view original) override;

  // The answers are taken by value and moved on, so a caller finished with its vector can move it
  // in and no copy is made here.
  bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    return ctl_->ApprovalsGroup().AnswerQuestion(id, std::move(answers));
  }
  // The three flags are passed on in the order they came; they are plain bools, so a swapped pair
  // would compile without complaint.
  bool Approve(const std::string& id, bool allow, bool session, bool persist) override {
    return ctl_->ApprovalsGroup().Approve(id, allow, session, persist);
  }
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override {
    return ctl_->ApprovalsGroup().Ask(ctx, questions);
  }
  bool AutoApproveTools() const override { return ctl_->ApprovalsGroup().AutoApproveTools(); }
  bool Bypass() const override { return ctl_->ApprovalsGroup().Bypass(); }
  void Cancel() override { ctl_->TurnsGroup().Cancel(); }
  bool CancelRequested() const override { return ctl_->TurnsGroup().CancelRequested(); }
  Error ClearSession() override { return ctl_->TurnsGroup().ClearSession(); }
  void Close() override { ctl_->TurnsGroup().Close(); }
  void EnableInteractiveApproval() override { ctl_->ApprovalsGroup().EnableInteractiveApproval(); }
  std::vector<provider::Message> History() const override { return ctl_->TurnsGroup().History(); }
  // Hands on a reference and keeps no copy, so a caller must not hold it longer than the string it
  // refers to; SessionPath returns a string of its own instead.
  const std::string& Label() const override { return ctl_->TurnsGroup().Label(); }
  Error NewSession() override { return ctl_->TurnsGroup().NewSession(); }
  bool PendingPrompt() const override { return ctl_->ApprovalsGroup().PendingPrompt(); }
  Result<SubmissionDisposition> QueueTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                    std::string_view input) override {
    return ctl_->TurnsGroup().QueueTrackedDisplay(submission_id, display, input);
  }
  size_t DropQueued(const std::vector<std::string>& submission_ids) override {
    return ctl_->TurnsGroup().DropQueued(submission_ids);
  }
  void ReplayPendingPrompts() override { ctl_->ApprovalsGroup().ReplayPendingPrompts(); }
  // The pointer is moved through, so this object keeps no share in the resumed session.
  void Resume(std::shared_ptr<agent::Session> session, std::string_view path) override {
    ctl_->TurnsGroup().Resume(std::move(session), path);
  }
  // Forwards and nothing more; RunTurn is the one that also starts the parked turns.
  Error Run(const Context& ctx, std::string_view text) override { return ctl_->TurnsGroup().Run(ctx, text); }
  // The chat turn, then the turns parked while it ran, so that none waits for a turn
  // that may never come.
  Error RunTurn(const Context& ctx, std::string_view text) override;
  bool Running() const override { return ctl_->TurnsGroup().Running(); }
  // The return type is qualified because inside this class the bare name RuntimeStatus means the
  // method.
  control::RuntimeStatus RuntimeStatus() const override { return ctl_->TurnsGroup().RuntimeStatus(); }
  void Send(std::string_view text) override { ctl_->TurnsGroup().Send(text); }
  void SendWithRaw(std::string_view text, std::string_view raw) override { ctl_->TurnsGroup().SendWithRaw(text, raw); }
  // A reference, as with Label: copy the string if it has to be kept.
  const std::string& SessionDir() const override { return ctl_->TurnsGroup().SessionDir(); }
  std::string SessionPath() const override { return ctl_->TurnsGroup().SessionPath(); }
  void SetAutoApproveTools(bool on) override { ctl_->ApprovalsGroup().SetAutoApproveTools(on); }
  void SetBypass(bool on) override { ctl_->ApprovalsGroup().SetBypass(on); }
  void SetMode(bool plan, bool yolo) override { ctl_->ApprovalsGroup().SetMode(plan, yolo); }
  void SetSessionPath(std::string_view path) override { ctl_->TurnsGroup().SetSessionPath(path); }
  void SetToolApprovalMode(std::string_view mode) override { ctl_->ApprovalsGroup().SetToolApprovalMode(mode); }
  void Steer(std::string text) override { ctl_->TurnsGroup().Steer(std::move(text)); }
  bool SteerConsumed() const override { return ctl_->TurnsGroup().SteerConsumed(); }
  Result<SubmissionDisposition> SteerTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                    std::string_view input) override {
    return ctl_->TurnsGroup().SteerTrackedDisplay(submission_id, display, input);
  }
  void SubmitHTTP(std::string_view input) override { ctl_->TurnsGroup().SubmitHTTP(input); }
  Result<SubmissionDisposition> SubmitTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                     std::string_view input) override {
    return ctl_->TurnsGroup().SubmitTrackedDisplay(submission_id, display, input);
  }
  Result<SubmissionDisposition> SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                              std::string_view display,
                                                              std::string_view input) override {
    return ctl_->TurnsGroup().SubmitTrackedDisplayImmediate(submission_id, display, input);
  }
  Result<SubmissionDisposition> SubmitTrackedExactImmediate(std::string_view submission_id,
                                                            std::string_view display,
                                                            std::string_view input) override {
    return ctl_->TurnsGroup().SubmitTrackedExactImmediate(submission_id, display, input);
  }
  void SubmitUserTurn(std::string_view input, std::string_view display) override {
    ctl_->TurnsGroup().SubmitUserTurn(input, display);
  }
  std::string ToolApprovalMode() const override { return ctl_->ApprovalsGroup().ToolApprovalMode(); }
  // An empty optional from the session is passed on as it is, so the caller must test it before
  // reading.
  std::optional<ToolResultData> ToolResult(std::string_view call_id) const override {
    return ctl_->TurnsGroup().ToolResult(call_id);
  }
  int64_t Turn() const override { return ctl_->TurnsGroup().Turn(); }
  Error UndoRememberedPermission(std::string_view undo_id) override {
    return ctl_->ApprovalsGroup().UndoRememberedPermission(undo_id);
  }
  const std::string& WorkspaceRoot() const override { return ctl_->TurnsGroup().WorkspaceRoot(); }

 private:
  // True, after the refusal was told, when input would be taken as a shell command.
  bool refusedAsShell(std::string_view input);
  // Shared ownership: the session lives at least as long as this object. A const shared_ptr still
  // points to a mutable Controller, so const on the methods above protects the pointer and not the
  // session.
  std::shared_ptr<Controller> ctl_;
};

}  // namespace kestrune::control
