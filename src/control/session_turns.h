// The session's turns as its host asks for them: what a user sends and how it runs
// (sent, submitted, queued, steered, cancelled), the run state, and the session file
// the turns are kept in with its conversation. Each is answered by the owner that
// keeps it: the guarded turns (admission, the parked turns, cancelling and the run
// state), the submission (tracked and reference turns, steering, the user's shell
// commands, the synchronous chat turn), the local commands (a submitted line), the
// turn's run (a run of its own and the turn count), the lifecycle (the session's
// names, making, clearing and resuming it) and the conversation (the transcript, one
// tool call's result, steering taken). This is the one face a host holds of them.
//
//   SessionTurns::Parts parts;
//   parts.turns = &turns;  parts.submission = &submission;  ...  parts.close = [&] { ... };
//   SessionTurns session_turns(std::move(parts));
//   auto disposition = session_turns.SubmitTrackedDisplay("sub-1", shown, text);
//
// It owns the local commands, which only a submitted line reaches; it keeps no state
// of its own and takes no lock: the owners lock for themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/session_api.h"

namespace kestrune::control {

class GuardedTurns;
class LocalCommands;
class SessionLifecycle;
class TurnRun;
class TurnSubmission;

// What the turns read of the conversation: the transcript, the arguments and output of
// one tool call still in it, and whether the running turn took the text it was steered
// with.
class TurnsConversation {
 public:
  virtual ~TurnsConversation() = default;
  // A copy of the transcript; empty without a conversation.
  virtual std::vector<provider::Message> History() const = 0;
  virtual std::optional<ToolResultData> ToolResult(std::string_view call_id) const = 0;
  virtual bool SteerConsumed() const = 0;
};

class SessionTurns final : public SessionTurnsAPI {
 public:
  // What the face is handed; the raw pointers must outlive it, the local commands
  // are its own.
  struct Parts {
    GuardedTurns* turns = nullptr;
    TurnSubmission* submission = nullptr;
    std::unique_ptr<LocalCommands> local;
    TurnRun* run = nullptr;
    SessionLifecycle* life = nullptr;
    std::shared_ptr<TurnsConversation> conversation;
    // Closes the session once: admission, the running turn, the jobs, the session-end
    // hook and the cleanup.
    std::function<void()> close;
  };
  explicit SessionTurns(Parts parts);
  ~SessionTurns() override;
  SessionTurns(const SessionTurns&) = delete;
  SessionTurns& operator=(const SessionTurns&) = delete;

  // ---- sending ----
  void Send(std::string_view text) override;
  void SendWithRaw(std::string_view text, std::string_view raw) override;
  // A run of its own, outside the loop of a visible turn.
  Error Run(const Context& ctx, std::string_view text) override;
  // The synchronous turn of a chat: the goal loop in the caller's task. Turns parked
  // meanwhile stay parked.
  Error RunTurn(const Context& ctx, std::string_view text) override;
  // A user shell command as a turn of its own, reported as a "bash" tool call.
  void RunShell(std::string_view command) override;
  // Shortcuts and local commands first, then a model turn; the caller learns nothing,
  // and a model turn given while one runs is dropped.
  void Submit(std::string_view input) override;
  void SubmitDisplay(std::string_view display, std::string_view input) override;
  // A line beginning with "/" or "!" as Submit does (refused while a turn runs);
  // anything else as a model turn, with admission's refusal as the error.
  Error SubmitDisplayAcknowledged(std::string_view display, std::string_view input) override;
  void SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view original) override;
  // For front ends that may not run shell commands or reach local files.
  void SubmitHTTP(std::string_view input) override;
  // The text as a model turn, unchanged and without shortcuts.
  void SubmitUserTurn(std::string_view input, std::string_view display) override;
  // Model turns named by a caller's submission id; none accepts a local command.
  Result<SubmissionDisposition> SubmitTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                     std::string_view input) override;
  Result<SubmissionDisposition> SubmitTrackedDisplayImmediate(std::string_view submission_id,
                                                              std::string_view display,
                                                              std::string_view input) override;
  Result<SubmissionDisposition> SubmitTrackedExactImmediate(std::string_view submission_id,
                                                            std::string_view display,
                                                            std::string_view input) override;
  Result<SubmissionDisposition> QueueTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                    std::string_view input) override;
  size_t DropQueued(const std::vector<std::string>& submission_ids) override;

  // ---- steering and cancelling ----
  // Into the running turn, else as a turn of its own once none runs.
  void Steer(std::string text) override;
  bool SteerConsumed() const override;
  Result<SubmissionDisposition> SteerTrackedDisplay(std::string_view submission_id, std::string_view display,
                                                    std::string_view input) override;
  void Cancel() override;
  bool CancelRequested() const override;

  // ---- run state ----
  bool Running() const override;
  control::RuntimeStatus RuntimeStatus() const override;
  int64_t Turn() const override;

  // ---- the session file and its conversation ----
  const std::string& Label() const override;
  const std::string& WorkspaceRoot() const override;
  const std::string& SessionDir() const override;
  std::string SessionPath() const override;
  std::string SettledSessionPath() const override;
  // Binds a path without touching the transcript; a lease that cannot be had leaves
  // the binding and says so.
  void SetSessionPath(std::string_view path) override;
  Error NewSession() override;
  Error ClearSession() override;
  void Resume(std::shared_ptr<agent::Session> session, std::string_view path) override;
  std::vector<provider::Message> History() const override;
  std::optional<ToolResultData> ToolResult(std::string_view call_id) const override;
  void Close() override;

 private:
  const Parts parts_;
};

}  // namespace kestrune::control
