// The submission paths of model turns: the tracked submissions, the reference turn
// that resolves a text's @-references before it runs, steering, and the user's own
// shell command as a turn of its own.
#include "control/turn_submission.h"

#include <chrono>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "control/admission.h"
#include "control/busy_refusals.h"
#include "control/collaborators.h"
#include "control/guarded_turns.h"
#include "control/turn_admission.h"
#include "control/visible_turn_loop.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "proc/run.h"
#include "sandbox/sandbox.h"
#include "sandbox/shell.h"
#include "tool/builtin/bash_capture.h"
#include "tool/builtin/bash_command.h"

namespace kestrune::control {

namespace {

using namespace std::chrono_literals;

// Expects text that the caller has already trimmed, which is why "  /help" counts as local below.
// Empty text is not local and goes on as a model turn.
bool LocalInput(std::string_view trimmed) {
  return trimmed.starts_with('/') || trimmed.starts_with('!');
}

constexpr std::string_view kRecoveryPrefix = "<kestrune-recovery>";

// How long output pipes held by what the command left behind are still read.
constexpr auto kShellWaitDelay = 5s;
// How long a killed command is waited for before its caller is released.
constexpr auto kShellCancelGrace = 6s;
// Counted in runes, not bytes, so cutting a long command never splits a multi-byte character.
constexpr size_t kShellCallIDRunes = 32;

// Runs of the same command share an id, so the front end shows one call per command.
std::string ShellCallID(std::string_view command) {
  std::string_view text = strings::TrimSpace(command);
  size_t pos = 0;
  // pos moves by the byte size of each decoded rune and stops at the end of a short text: "echo
  // out; touch made" has 20 runes and is kept whole, giving "shell-echo out; touch made".
  for (size_t i = 0; i < kShellCallIDRunes && pos < text.size(); ++i)
    pos += strings::DecodeRune(text, pos).size;
  return "shell-" + std::string(text.substr(0, pos));
}

// An event of kind; the tool id set when not empty.
event::Event ToolEvent(event::Kind kind, const std::string& id) {
  event::Event e;
  e.kind = kind;
  e.tool.id = id;
  return e;
}

// Everything but the runs that ended with no error.
std::string ShellRunError(const Context& run_ctx, const Error& err, std::chrono::nanoseconds timeout) {
  const i18n::Messages& messages = i18n::Current();
  // The context is asked before err, because a command stopped by cancellation or the deadline can
  // also report an error of its own, and the user should read why it was stopped.
  Error ended = run_ctx.Err();
  if (ended.Is(kErrCanceled)) return messages.TurnCancelled;
  if (ended.Is(kErrDeadlineExceeded)) return Sprintf(messages.ShellExecTimeoutFmt, FormatDuration(timeout));
  if (err) return Sprintf(messages.ShellExecFailedFmt, err.Text());
  return "";
}

}  // namespace

TurnSubmission::TurnSubmission(Parts parts) : parts_(std::move(parts)) {}

void TurnSubmission::notice(bool warn, std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = warn ? event::Level::kWarn : event::Level::kInfo;
  e.text = std::move(text);
  parts_.sink->Emit(e);
}

// Only packs the turn and hands it to admission. The references are resolved when the body runs,
// so a parked turn reads them as they are at its start. The strings are moved into the body
// because it can outlive the call, and it captures this, so the object must outlive the turns it
// admits.
int TurnSubmission::AdmitRefTurn(std::string prompt, std::string ref, std::string display, std::string original,
                                 bool scoped, Park park, std::string submission_id) {
  TurnBody body = [this, prompt = std::move(prompt), ref = std::move(ref), display = std::move(display),
                   original = std::move(original), scoped](const Context& ctx) {
    return runRefTurn(ctx, prompt, ref, display, original, scoped);
  };
  // The two flags passed to Admit are "may park" and "at once or not at all". kImmediate gives
  // false, true; kWhileRunning gives true, false; kNever gives false, false.
  if (park == Park::kImmediate) return parts_.turns->Admit(std::move(body), false, true, std::move(submission_id));
  return parts_.turns->Admit(std::move(body), park == Park::kWhileRunning, false, std::move(submission_id));
}

// Resolves ref but sends prompt, so a caller can name references that differ from the text. With
// "look at @note" resolving to "NOTE BODY", the loop gets "Referenced context:\n\nNOTE
// BODY\n\nlook at @note" as the text to send and the bare prompt beside it as the raw text.
Error TurnSubmission::runRefTurn(const Context& ctx, const std::string& prompt, const std::string& ref,
                                 const std::string& display, const std::string& original, bool scoped) {
  ResolvedRefs refs = scoped ? parts_.composer->ResolveScopedRefs(ctx, ref) : parts_.composer->ResolveRefs(ctx, ref);
  for (auto& text : refs.notices) notice(false, std::move(text));
  std::string full =
      refs.context.empty() ? prompt : "Referenced context:\n\n" + refs.context + "\n\n" + prompt;
  // An original of nothing but whitespace is passed as empty; any other is passed untrimmed.
  return parts_.loop->RunVisible(ctx, std::move(full), prompt, display,
                                 strings::TrimSpace(original).empty() ? "" : original);
}

// Unlike AdmitRefTurn, this never calls the composer: prompt and raw reach the loop as given, so
// an @-reference in them stays plain text here.
int TurnSubmission::AdmitVisible(std::string prompt, std::string raw, std::string display, std::string original) {
  return parts_.turns->Admit(
      [loop = parts_.loop, prompt = std::move(prompt), raw = std::move(raw), display = std::move(display),
       original = std::move(original)](const Context& ctx) {
        return loop->RunVisible(ctx, prompt, raw, display, original);
      },
      false, false, "");
}

// The id is checked before the input, so a blank id is reported even when the input is also a
// local command. Past both checks, the untrimmed input serves as prompt and as reference text, and
// an admission result other than accepted or queued becomes the error.
Result<SubmissionDisposition> TurnSubmission::Tracked(std::string_view submission_id,
                                                      std::string_view display, std::string_view input,
                                                      const Error& refusal, Park park) {
  if (strings::TrimSpace(submission_id).empty())
    return Fail(i18n::SayError(i18n::text::kErrSubmissionIDRequired));
  if (LocalInput(strings::TrimSpace(input))) return Fail(LocalCommandRefusal(refusal));
  int result = AdmitRefTurn(std::string(input), std::string(input), std::string(display), "", false, park,
                            std::string(submission_id));
  if (result == kAccepted) return SubmissionDisposition(kDispositionAccepted);
  if (result == kQueued) return SubmissionDisposition(kDispositionQueued);
  return Fail(AdmissionError(result));
}

Result<SubmissionDisposition> TurnSubmission::TrackedExactImmediate(std::string_view submission_id,
                                                                    std::string_view display,
                                                                    std::string_view input) {
  if (strings::TrimSpace(submission_id).empty())
    return Fail(i18n::SayError(i18n::text::kErrSubmissionIDRequired));
  if (LocalInput(strings::TrimSpace(input))) {
    return Fail(LocalCommandRefusal(kErrSubmissionTakesNoLocalCommand));
  }
  // Goes straight to the loop without the composer, so "look at @note" is sent as those very
  // words.
  TurnBody body = [loop = parts_.loop, input = std::string(input), display = std::string(display)](
                      const Context& ctx) { return loop->RunVisible(ctx, input, input, display, ""); };
  // Admitted with parking off and immediate on, so there is no queued answer to handle: what is
  // not accepted is an error.
  int result = parts_.turns->Admit(std::move(body), false, true, std::string(submission_id));
  if (result == kAccepted) return SubmissionDisposition(kDispositionAccepted);
  return Fail(AdmissionError(result));
}

Result<SubmissionDisposition> TurnSubmission::SteerTracked(std::string_view submission_id,
                                                           std::string_view display, std::string_view input) {
  if (strings::TrimSpace(submission_id).empty())
    return Fail(i18n::SayError(i18n::text::kErrSubmissionIDRequired));
  if (LocalInput(strings::TrimSpace(input))) {
    return Fail(LocalCommandRefusal(kErrGuidanceTakesNoLocalCommand));
  }
  // When the running turn takes the text, no new turn is admitted and the submission id is not
  // passed on. The input is copied because the fallback below still needs it.
  if (parts_.turns->SteerRunning(std::string(input))) return SubmissionDisposition(kDispositionGuidance);
  // Reached when no turn took the text. Park::kWhileRunning queues it behind a running turn, and
  // with none running it can be accepted at once. The local-command refusal passed here cannot
  // occur, since the same input was checked above.
  return Tracked(submission_id, display, input, kErrQueueTakesNoLocalCommand, Park::kWhileRunning);
}

// An empty error means that either local has run, in the caller's thread and before the return, or
// a model turn was admitted, which may still be running.
Error TurnSubmission::Acknowledged(std::string_view display, std::string_view input,
                                   const std::function<void()>& local) {
  if (LocalInput(strings::TrimSpace(input))) {
    // Checked before local() is called, so a refused line has had no effect.
    if (parts_.turns->Admission().RunningNotFinishing()) return TurnRunningRefusal();
    local();
    return {};
  }
  return AdmissionError(
      AdmitRefTurn(std::string(input), std::string(input), std::string(display), "", false, Park::kNever, ""));
}

// Only the input is trimmed: "  carry on  " becomes the prefix, a newline and "carry on". The
// whole prompt is also the reference text, so @-references in it are resolved in the full scope.
Error TurnSubmission::SubmitResumeDisplay(std::string_view display, std::string_view input) {
  std::string prompt = std::string(kRecoveryPrefix) + "\n" + std::string(strings::TrimSpace(input));
  return AdmissionError(AdmitRefTurn(prompt, prompt, std::string(display), "", false, Park::kNever, ""));
}

void TurnSubmission::Send(std::string_view text, std::string_view raw) {
  (void)parts_.turns->Admit([loop = parts_.loop, text = std::string(text), raw = std::string(raw)](
                                const Context& ctx) { return loop->RunGoalLoop(ctx, text, raw); },
                            false, false, "");
}

Error TurnSubmission::RunSync(const Context& ctx, std::string_view text) {
  // Capturing text and the other locals by reference is enough here because the body finishes
  // before this call returns; the bodies given to Admit own copies instead.
  return parts_.turns->RunSync(ctx,
                               [&](const Context& turn_ctx) { return parts_.loop->RunGoalLoop(turn_ctx, text, text); });
}

void TurnSubmission::Steer(std::string text) {
  // Passes a copy, since the text is moved into a turn of its own when this returns false. That
  // turn is admitted with parking allowed, so it waits behind a running one.
  if (parts_.turns->SteerRunning(text)) return;
  (void)parts_.turns->Admit(
      [this, text = std::move(text)](const Context& ctx) { return steeringFallback(ctx, text); }, true, false,
      "");
}

Error TurnSubmission::steeringFallback(const Context& ctx, const std::string& text) {
  VisibleTurn turn{text, text, {}};
  // A chat sender steering a turn must not reach local files through a reference.
  turn.refs = parts_.composer->ResolveScopedRefs(ctx, text);
  // The orchestrator gets the resolved references with the turn, their notices included, so none
  // are emitted here on that path. Without one, this method emits them as warnings and builds the
  // prompt itself.
  if (parts_.orchestrator) return parts_.orchestrator->RunVisibleTurn(ctx, turn);
  for (const auto& text_notice : turn.refs.notices) notice(true, text_notice);
  // With no context the text runs unchanged. Otherwise the context goes in front without a
  // heading: "check @note" runs as "NOTE BODY\n\ncheck @note".
  if (turn.refs.context.empty()) return parts_.run(ctx, text);
  return parts_.run(ctx, turn.refs.context + "\n\n" + text);
}

void TurnSubmission::StartRefTurn(std::string prompt, std::string ref, std::string display,
                                  std::string original, bool scoped) {
  (void)AdmitRefTurn(std::move(prompt), std::move(ref), std::move(display), std::move(original), scoped,
                     Park::kNever, "");
}

void TurnSubmission::StartCommandTurn(std::string prompt, std::string raw, std::string display,
                                      std::string original) {
  (void)AdmitVisible(std::move(prompt), std::move(raw), std::move(display), std::move(original));
}

void TurnSubmission::StartFetchedTurn(PromptFetch fetch, std::string display, std::string original) {
  (void)parts_.turns->Admit(
      [loop = parts_.loop, fetch = std::move(fetch), display = std::move(display),
       original = std::move(original)](const Context& ctx) -> Error {
        // The fetch runs inside the admitted turn, so the caller does not wait for it and it sees
        // the turn's cancellation. Its error ends the turn; a fetch that yields no prompt ends it
        // without error and without a model run.
        std::optional<std::string> prompt = TRY(fetch(ctx));
        if (!prompt) return {};
        return loop->RunVisible(ctx, *prompt, *prompt, display, original);
      },
      false, false, "");
}

void TurnSubmission::RunShell(std::string_view command) {
  std::string text(strings::TrimSpace(command));
  // Returns before admission, so a blank command starts no turn and emits no turn-done event.
  if (text.empty()) {
    notice(false, i18n::Current().ShellExecEmpty);
    return;
  }
  (void)parts_.turns->Admit([this, text = std::move(text)](const Context& ctx) { return runShell(ctx, text); },
                            false, false, "");
}

// Emits turn started, dispatch, progress for output as it arrives, then the result. The three tool
// events carry the same id, which ties the output to its call.
Error TurnSubmission::runShell(const Context& ctx, const std::string& command) {
  const auto& sink = parts_.sink;
  sink->Emit(ToolEvent(event::Kind::kTurnStarted, ""));
  const sandbox::Shell shell = parts_.shell.path.empty() ? sandbox::ResolveShell("", "") : parts_.shell;
  const std::vector<std::string> argv = sandbox::Command(shell, command, sandbox::Confinement{}).argv;
  const std::string id = ShellCallID(command);
  const std::string preview = tool::builtin::commandPreview(command);

  event::Event dispatch = ToolEvent(event::Kind::kToolDispatch, id);
  dispatch.tool.name = "bash";
  dispatch.tool.args = Sprintf("{\"command\":%q}", command);
  dispatch.tool.capability = event::CapabilityRef{"tool", "bash"};
  sink->Emit(dispatch);

  // Derived from the turn's context, so cancelling the turn and running out of time both stop the
  // command; ShellRunError tells them apart afterwards.
  auto [run_ctx, release] = WithTimeout(ctx, parts_.shell_timeout);
  // Captures copies: the process layer may still hand over output after the turn.
  auto out = std::make_shared<tool::builtin::BashCapture>(
      tool::builtin::kBashOutputHead, tool::builtin::kBashOutputTail, [sink, id](std::string_view chunk) {
        event::Event progress = ToolEvent(event::Kind::kToolProgress, id);
        progress.tool.output = std::string(chunk);
        sink->Emit(progress);
      });
  auto cmd = std::make_shared<proc::Command>(run_ctx, argv[0],
                                             std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd->dir = parts_.workspace_root;
  cmd->env = Environ();
  // A command that reads its input meets end of file instead of waiting for a terminal.
  cmd->std_in = proc::Stdio::Null();
  cmd->std_out = proc::Stdio::To(out);
  // Both streams feed the one capture, so error output appears in the live progress and in the
  // result as well.
  cmd->std_err = proc::Stdio::SameAsStdout();
  cmd->wait_delay = kShellWaitDelay;

  proc::RunOptions options;
  options.track = true;
  options.cancel_wait_grace = kShellCancelGrace;
  options.source = "user_shell";
  options.shell_kind = std::string(sandbox::String(shell.kind));
  options.shell_path = shell.path;
  options.command_preview = preview;
  const auto start = std::chrono::steady_clock::now();
  proc::RunResult run = proc::RunCommand(run_ctx, cmd, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  event::Event result = ToolEvent(event::Kind::kToolResult, id);
  result.tool.name = "bash";
  result.tool.output = out->Contents();
  result.tool.err = ShellRunError(run_ctx, run.err, parts_.shell_timeout);
  result.tool.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.tool.duration_known = true;
  // Read before release(), as is the error text above, so both reflect how the run ended and not
  // the released context.
  const Error ended = run_ctx.Err();
  release();
  sink->Emit(result);
  // The outcome is silent because the result event already carries the error text. "exit 3" thus
  // ends the turn as failed with no error of its own, and a timeout counts as failed too; only
  // cancellation has a separate outcome.
  if (ended.Is(kErrCanceled)) return SilentRunOutcome{std::string(event::kRunCancelled)}.ToError();
  if (!result.tool.err.empty()) return SilentRunOutcome{std::string(event::kRunFailed)}.ToError();
  return {};
}

}  // namespace kestrune::control
