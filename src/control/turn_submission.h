// The submission paths of a session's model turns: the tracked submissions that tell
// their caller what became of them (accepted, queued, steered into the running turn,
// or refused in words), the turns whose text's @-references are resolved before they
// run, steering with its fallback to a turn of its own, and the user's own shell
// commands ("!ls -la"), each a turn that runs in the workspace with the session's
// shell, unconfined and bounded in time, shown as a "bash" tool call with live output,
// adding nothing to the conversation. Local commands ("/…", "!…") are the front
// door's; none of the tracked paths accepts one.
//
//   TurnSubmission submission(std::move(parts));
//   auto disposition = submission.Tracked("sub-1", shown, text, kErrQueueTakesNoLocalCommand,
//                                      TurnSubmission::Park::kWhileRunning);
//   submission.RunShell("ls -la");
//
// It keeps no state and takes no lock; the admission and the sink lock for themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "control/front_door_options.h"
#include "control/local_commands.h"
#include "control/session_abilities.h"
#include "sandbox/settings.h"

namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class GuardedTurns;
class InputComposer;
class TurnOrchestrator;
class VisibleTurnLoop;

class TurnSubmission final : public CommandTurns, public ResumeSubmitter {
 public:
  // One run of the session outside the loop of a visible turn.
  using RunFunc = std::function<Error(const Context& ctx, const std::string& prompt)>;
  // What the owner is handed; the raw pointers must outlive it.
  struct Parts {
    GuardedTurns* turns = nullptr;
    VisibleTurnLoop* loop = nullptr;
    // Resolves the @-references of a text; never null.
    std::shared_ptr<InputComposer> composer;
    std::shared_ptr<event::Sink> sink;
    // A host's replacement of the orchestrated turn steers in its own way; may be null.
    std::shared_ptr<TurnOrchestrator> orchestrator;
    // The run a steered text falls back to when no turn takes it.
    RunFunc run;
    // The user's shell commands: the shell (an empty path: the one the system names),
    // their time limit and the folder they run in.
    sandbox::Shell shell;
    std::chrono::nanoseconds shell_timeout{0};
    std::string workspace_root;
  };
  explicit TurnSubmission(Parts parts);
  TurnSubmission(const TurnSubmission&) = delete;
  TurnSubmission& operator=(const TurnSubmission&) = delete;

  // How a turn waits for the one running: refused, parked behind it, or refused unless
  // it can start at once, never parked behind a finishing one.
  enum class Park { kNever, kWhileRunning, kImmediate };

  // A model turn of text whose references ref names; an AdmissionResult. scoped reads
  // only what a chat sender may name.
  int AdmitRefTurn(std::string prompt, std::string ref, std::string display, std::string original, bool scoped,
                   Park park, std::string submission_id);
  // The turn of a text the front door made (a command's expansion), refused while one runs.
  int AdmitVisible(std::string prompt, std::string raw, std::string display, std::string original);

  // A model turn named by a caller's submission id; a local command is refused with
  // LocalCommandRefusal(refusal), refusal being the road's kind (busy_refusals.h).
  Result<SubmissionDisposition> Tracked(std::string_view submission_id, std::string_view display,
                                        std::string_view input, const Error& refusal, Park park);
  // The input itself as the prompt, at once or not at all: resolving its references
  // would add text that the user never saw and approved.
  Result<SubmissionDisposition> TrackedExactImmediate(std::string_view submission_id, std::string_view display,
                                                      std::string_view input);
  // Into the running turn, else queued as a tracked turn.
  Result<SubmissionDisposition> SteerTracked(std::string_view submission_id, std::string_view display,
                                             std::string_view input);
  // A line beginning with "/" or "!" goes to local, refused while a turn runs;
  // anything else is a model turn, with admission's refusal as the error.
  Error Acknowledged(std::string_view display, std::string_view input, const std::function<void()>& local);
  // A recovery prompt after an interrupted turn.
  Error SubmitResumeDisplay(std::string_view display, std::string_view input) override;
  // A turn of a chat or of Send, refused while one runs: the goal loop around text.
  void Send(std::string_view text, std::string_view raw);
  // The synchronous turn of a chat: the goal loop around text in the caller's task.
  // Turns parked meanwhile stay parked.
  Error RunSync(const Context& ctx, std::string_view text);
  // Into the running turn, else as a turn of its own once none runs.
  void Steer(std::string text);
  // A user shell command as a turn of its own; a blank one is only a notice.
  void RunShell(std::string_view command);

  // The turns the local commands start, refused while one runs.
  void StartRefTurn(std::string prompt, std::string ref, std::string display, std::string original,
                    bool scoped) override;
  void StartCommandTurn(std::string prompt, std::string raw, std::string display, std::string original) override;
  void StartFetchedTurn(PromptFetch fetch, std::string display, std::string original) override;
  void StartShell(std::string_view command) override { RunShell(command); }
  // A warning notice on the session's sink, for input a caller refuses to submit
  // (a shell line from chat).
  void Warn(std::string text) { notice(true, std::move(text)); }

 private:
  Error runRefTurn(const Context& ctx, const std::string& prompt, const std::string& ref,
                   const std::string& display, const std::string& original, bool scoped);
  Error steeringFallback(const Context& ctx, const std::string& text);
  Error runShell(const Context& ctx, const std::string& command);
  void notice(bool warn, std::string text);

  const Parts parts_;
};

}  // namespace kestrune::control
