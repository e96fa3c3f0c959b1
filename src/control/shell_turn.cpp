// A user's own shell command ("!ls -la") as a turn of its own: it runs in the
// workspace with the session's shell, unconfined and bounded in time, shows itself
// as a "bash" tool call with live output, and adds nothing to the conversation.
#include <chrono>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/messages.h"
#include "proc/run.h"
#include "sandbox/sandbox.h"
#include "sandbox/settings.h"
#include "sandbox/shell.h"
#include "tool/builtin/bash_capture.h"
#include "tool/builtin/bash_command.h"

namespace kestrune::control {

namespace {

using namespace std::chrono_literals;

// How long output pipes held by what the command left behind are still read.
constexpr auto kShellWaitDelay = 5s;
// How long a killed command is waited for before its caller is released.
constexpr auto kShellCancelGrace = 6s;
constexpr size_t kShellCallIDRunes = 32;

// Runs of the same command share an id, so the front end shows one call per command.
std::string ShellCallID(std::string_view command) {
  std::string_view text = strings::TrimSpace(command);
  size_t pos = 0;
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
  Error ended = run_ctx.Err();
  if (ended.Is(kErrCanceled)) return messages.TurnCancelled;
  if (ended.Is(kErrDeadlineExceeded)) return Sprintf(messages.ShellExecTimeoutFmt, FormatDuration(timeout));
  if (err) return Sprintf(messages.ShellExecFailedFmt, err.Text());
  return "";
}

}  // namespace

void Controller::RunShell(std::string_view command) {
  std::string text(strings::TrimSpace(command));
  if (text.empty()) {
    emitNotice(event::Level::kInfo, i18n::Current().ShellExecEmpty);
    return;
  }
  (void)admitGuardedTurn(
      [this, text = std::move(text)](const Context& ctx) { return runShellTurn(ctx, text); }, false, "");
}

Error Controller::runShellTurn(const Context& ctx, const std::string& command) {
  sink_->Emit(ToolEvent(event::Kind::kTurnStarted, ""));
  const sandbox::Shell shell = shell_->path.empty() ? sandbox::ResolveShell("", "") : *shell_;
  const std::vector<std::string> argv = sandbox::Command(shell, command, sandbox::Confinement{}).argv;
  const std::string id = ShellCallID(command);
  const std::string preview = tool::builtin::commandPreview(command);

  event::Event dispatch = ToolEvent(event::Kind::kToolDispatch, id);
  dispatch.tool.name = "bash";
  dispatch.tool.args = Sprintf("{\"command\":%q}", command);
  dispatch.tool.capability = event::CapabilityRef{"tool", "bash"};
  sink_->Emit(dispatch);

  auto [run_ctx, release] = WithTimeout(ctx, shell_timeout_);
  // Captures copies: the process layer may still hand over output after the turn.
  auto out = std::make_shared<tool::builtin::BashCapture>(
      tool::builtin::kBashOutputHead, tool::builtin::kBashOutputTail,
      [sink = sink_, id](std::string_view chunk) {
        event::Event progress = ToolEvent(event::Kind::kToolProgress, id);
        progress.tool.output = std::string(chunk);
        sink->Emit(progress);
      });
  auto cmd = std::make_shared<proc::Command>(run_ctx, argv[0],
                                             std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd->dir = workspace_root_;
  cmd->env = Environ();
  cmd->std_in = proc::Stdio::Null();
  cmd->std_out = proc::Stdio::To(out);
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
  result.tool.err = ShellRunError(run_ctx, run.err, shell_timeout_);
  result.tool.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  result.tool.duration_known = true;
  const Error ended = run_ctx.Err();
  release();
  sink_->Emit(result);
  if (ended.Is(kErrCanceled)) return SilentRunOutcome{std::string(event::kRunCancelled)}.ToError();
  if (!result.tool.err.empty()) return SilentRunOutcome{std::string(event::kRunFailed)}.ToError();
  return {};
}

}  // namespace kestrune::control
