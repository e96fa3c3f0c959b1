/*
 * Runs a shell command for the model, either to its end under an optional timeout or as a
 * background job, and can first record the state of a file the command is about to change. Execute
 * decodes and checks the arguments, wraps the command for the sandbox, builds its environment and
 * packs it all into a ShellRun, which both ways of running share. ShellRun::Run starts the process
 * and then cleans up what it left, unless the command is meant to leave work behind. Calls of one
 * tool share its settings, which stay unchanged, and a temporary folder made under a lock when
 * first needed.
 */
#include "tool/builtin/bash_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "diff/change.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "jobs/job_context.h"
#include "jobs/manager.h"
#include "proc/run.h"
#include "proc/tree.h"
#include "sandbox/confined_env.h"
#include "sandbox/sandbox.h"
#include "sandbox/shell.h"
#include "sandbox/temp_folder.h"
#include "tool/builtin/bash_command.h"
#include "tool/builtin/path_resolver.h"
#include "tool/builtin/shell_env.h"
#include "tool/tool_args.h"
#include "tool/progress.h"

namespace kestrune::tool::builtin {
namespace {

using sandbox::ShellKind;

// Both descriptions start with this sentence and end with kRestOfDescription; the PowerShell notes
// go between the two.
constexpr std::string_view kOpening = "Execute a command in the shell and return combined stdout/stderr.";
constexpr std::string_view kRestOfDescription =
    "When a foreground command creates or modifies one user-facing document, image, archive, or other output "
    "file, set artifact_path to that exact path so Kestrune includes the artifact itself in this turn's "
    "recovery point. Use for builds, tests, git, package managers, etc. To search/read/list/edit/move files, "
    "prefer the dedicated tools (grep, read_file, ls, glob, edit_file, move_file) over shell "
    "grep/cat/ls/find/sed/mv/Move-Item — they behave identically on every OS. For symbol search or "
    "architecture "
    "questions, prefer LSP/read tools and targeted grep before shell commands.";
constexpr std::string_view kChainingRefused =
    "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' (both run "
    "regardless "
    "of the first's result), use 'if ($?) { ... }' for conditional chaining, or issue the commands as "
    "separate "
    "calls";

// Rests on the same SupportsChaining answer that Execute uses to refuse "&&" and "||", so what the
// model is told about chaining agrees with what gets through. Change the two together.
std::string powerShellDescription(const sandbox::Shell& shell) {
  const bool pwsh = shell.SupportsChaining();
  const std::string_view name = pwsh ? "PowerShell 7 (pwsh)" : "Windows PowerShell";
  const std::string_view chaining =
      pwsh ? "'&&' and '||' are parsed for conditional chaining; ';' runs both regardless."
           : "';' runs both regardless; 'if ($?) { ... }' is conditional. '&&' and '||' are NOT parsed.";
  return Sprintf(
      "%s NOTE: bash is not available on this host — commands run under %s, so write PowerShell, not bash:"
      "\n  - chaining: %s"
      "\n  - redirect/vars: $null not /dev/null; $env:VAR not $VAR; '2>$null' drops stderr."
      "\n  - file ops: Get-ChildItem (ls), Get-Content (cat), Remove-Item -Recurse -Force (rm -rf), "
      "Copy-Item "
      "(cp), Select-String (grep)."
      "\n  - no head/tail/which/touch: use Select-Object -First/-Last N, (Get-Command x).Source, New-Item."
      "\n  - multi-line text to a native exe (e.g. git commit -m): use a single-quoted here-string @'...'@ "
      "(closing '@ at column 0). %s",
      kOpening, name, chaining, kRestOfDescription);
}

// The property names here must match the keys that decodeBashArgs reads. Only command is required.
std::string bashSchema() {
  Json properties = Json::object();
  properties["command"] = {{"type", "string"}, {"description", "Shell command to execute"}};
  properties["artifact_path"] = {
      {"type", "string"},
      {"description",
       "Exact user-facing output file created or modified by this foreground command. Set this for "
       "DOCX/PDF/PPTX/XLSX, images, archives, and similar deliverables so Kestrune captures the artifact in "
       "this "
       "turn's recovery point. Existing artifacts within the recovery size limit are snapshotted "
       "byte-for-byte."}};
  properties["run_in_background"] = {{"type", "boolean"},
                                     {"description",
                                      "Run detached: returns a job id immediately and keeps running across "
                                      "turns (no foreground timeout). Read "
                                      "new output with bash_output, wait with wait, stop it with kill_shell. "
                                      "Use for long-running commands like "
                                      "servers, watchers, or builds you don't need to block on."}};
  properties["preserve_background_processes"] = {
      {"type", "boolean"},
      {"description",
       "After the shell command exits normally, keep any process-group members it intentionally left behind. "
       "Use only for deliberate daemonization, browser/GUI/session launchers such as playwright-cli open, or "
       "nohup/disown/setsid; cancellation and timeouts still kill the process group."}};
  return MustMarshal(
      {{"type", "object"}, {"properties", properties}, {"required", Json::array({"command"})}});
}

// The defaults describe a plain foreground run: no artifact, and leftover processes cleaned up.
struct BashArgs {
  std::string command;
  std::string artifact_path;
  bool run_in_background = false;
  bool preserve_background_processes = false;
};

// Shared by Execute, Preview and RequiresDurablePreview, and stops at the first argument that
// fails to decode. An empty command passes here, since only Execute needs one and checks for it.
Result<BashArgs> decodeBashArgs(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  BashArgs args;
  TRY(argsError(GetString(json, "command", &args.command)));
  TRY(argsError(GetString(json, "artifact_path", &args.artifact_path)));
  TRY(argsError(GetBool(json, "run_in_background", &args.run_in_background)));
  TRY(argsError(GetBool(json, "preserve_background_processes", &args.preserve_background_processes)));
  return args;
}

// True means that what the shell leaves behind is killed when it exits. Under bash "make" is
// tracked, while "nohup server &" is not, because its text asks to leave work running. The text is
// parsed as bash, so for PowerShell only the preserve flag counts.
bool shouldTrackShellProcess(bool preserve, ShellKind kind, std::string_view command) {
  if (preserve) return false;
  if (kind == ShellKind::kPowerShell) return true;
  return !hasExplicitBackgroundKeepalive(command);
}

// A context that has ended wins over everything else: after a cancellation or timeout even a
// command run with preserve, or with nohup, is killed.
bool shouldReapAfterRun(const Context& run_ctx, ShellKind kind, std::string_view command, bool preserve) {
  if (run_ctx.Done()) return true;
  return shouldTrackShellProcess(preserve, kind, command);
}

// The tracked handle is null when the run gave none; the tree is then killed through the command
// itself.
void reapShellProcess(proc::Command* cmd, proc::TrackedCommand* tracked) {
  if (tracked) {
    tracked->Kill();
  } else {
    proc::KillTree(cmd);
  }
}

// A process kept on purpose may hold the output open after the shell has exited, and the wait for
// it then ends in kErrWaitDelay. With the preserve flag that is the expected outcome and becomes
// success. Once the context has ended the error stays, so a cancelled run is not reported as a
// good one.
Error normalizeBashRunError(const Context& run_ctx, Error err, bool preserve) {
  if (preserve && !run_ctx.Done() && err.Is(proc::kErrWaitDelay)) return {};
  return err;
}

// One shell process, from start to the clean-up of what it left behind.
struct ShellRun {
  // The program comes first and its arguments follow; Run reads argv[0] without a check, so this
  // must not be empty.
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string work_dir;
  sandbox::Shell shell;
  std::string command;
  bool preserve = false;
  std::chrono::nanoseconds wait_delay{};
  // Kept for as long as the command runs, in the foreground or as a job.
  std::shared_ptr<sandbox::TempFolder> temp;

  // Blocks until the command is over. It is const and takes the context and the writer from its
  // caller, so the same code serves a foreground call with a deadline and a job with its own
  // context.
  Error Run(const Context& ctx, const std::shared_ptr<proc::Writer>& out) const {
    auto cmd =
        std::make_shared<proc::Command>(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd->dir = work_dir;
    cmd->env = env;
    cmd->wait_delay = wait_delay;
    cmd->std_out = proc::Stdio::To(out);
    // Both streams go to one writer, which gives the model a single combined text.
    cmd->std_err = proc::Stdio::SameAsStdout();
    const bool track = shouldTrackShellProcess(preserve, shell.kind, command);
    if (track) {
      // What the shell left in its group goes as soon as it exits, while its group
      // can still be signalled safely; its output then closes at once.
      proc::Command* raw = cmd.get();
      // Holds a raw pointer because the command owns this callback: a shared pointer here would
      // make the command keep itself alive and never be freed.
      cmd->on_exit = [raw] { raw->SignalGroup(SIGKILL); };
    }
    proc::RunOptions options;
    options.track = track;
    options.cancel_wait_grace = kBashCancelGrace;
    options.source = "bash_tool";
    options.shell_kind = std::string(sandbox::String(shell.kind));
    options.shell_path = shell.path;
    options.command_preview = commandPreview(command);
    proc::RunResult result = proc::RunCommand(ctx, cmd, options);
    // Runs even when on_exit was not set: a preserved command has no such callback, yet must still
    // be killed if its context ended.
    if (shouldReapAfterRun(ctx, shell.kind, command, preserve))
      reapShellProcess(cmd.get(), result.tracked.get());
    return normalizeBashRunError(ctx, std::move(result.err), preserve);
  }
};

class Bash final : public Tool, public Previewer, public DurablePreviewDeclarer, public SnipHinter {
 public:
  explicit Bash(BashBinding b) : b_(std::move(b)) {}

  std::string Name() const override { return std::string(kBashName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return bashSchema(); }
  tool::SnipHint SnipHint() const override { return {40, 40, 8000, 8000}; }

  // Resolves the shell just as Execute does, so the model reads the advice for the shell that its
  // command will meet.
  std::string Description() const override {
    const sandbox::Shell shell = resolved();
    if (shell.kind == ShellKind::kPowerShell) return powerShellDescription(shell);
    return Sprintf("%s %s", kOpening, kRestOfDescription);
  }

  // Uses the same trimmed test as Preview, so a path of blanks asks for no preview. Arguments that
  // do not decode give false here, and Execute then reports the error.
  bool RequiresDurablePreview(std::string_view raw) const override {
    auto args = decodeBashArgs(raw);
    return args && !strings::TrimSpace(args->artifact_path).empty();
  }

  Result<diff::Change> Preview(std::string_view raw) const override;
  ExecuteResult Execute(const Context& ctx, std::string_view raw) const override;

 private:
  // The tool's own shell comes first, then the sandbox's, and only when neither has a path is one
  // looked up, anew on each call.
  sandbox::Shell resolved() const {
    if (!b_.shell.path.empty()) return b_.shell;
    if (!b_.sandbox.shell.path.empty()) return b_.sandbox.shell;
    return sandbox::ResolveShell("", "");
  }
  ExecuteResult foreground(const Context& ctx, const ShellRun& run) const;
  ExecuteResult background(const Context& ctx, ShellRun run) const;
  Result<std::shared_ptr<sandbox::TempFolder>> sessionTemp() const;

  BashBinding b_;
  // The confined commands' /tmp, made by the first of them and removed when the
  // tool and the last job that uses it are gone.
  mutable std::mutex temp_mu_;
  mutable std::shared_ptr<sandbox::TempFolder> temp_;
};

// The lock keeps two calls at the same time from making two folders. When Make fails, temp_ stays
// null and the next call tries again.
Result<std::shared_ptr<sandbox::TempFolder>> Bash::sessionTemp() const {
  std::lock_guard lock(temp_mu_);
  if (!temp_) temp_ = TRY(sandbox::TempFolder::Make());
  return temp_;
}

// Each check returns before a process is started, so an error from here with no output means that
// the command did not run.
ExecuteResult Bash::Execute(const Context& ctx, std::string_view raw) const {
  auto args = decodeBashArgs(raw);
  if (!args) return {"", args.error()};
  if (args->command.empty()) return {"", Error::New("command is required")};
  const sandbox::Shell shell = resolved();
  // "a && b" is refused, while a command that only prints "a && b" within quotes goes through.
  if (!shell.SupportsChaining() &&
      (hasUnquotedSeq(args->command, "&&") || hasUnquotedSeq(args->command, "||"))) {
    return {"", Error::New(std::string(kChainingRefused))};
  }
  // A copy, because the temporary folder is filled in for this call while b_ stays as it was.
  sandbox::Confinement confinement = b_.sandbox;
  std::shared_ptr<sandbox::TempFolder> temp;
  // Without enforcement temp stays null and no folder is made.
  if (confinement.Enforce()) {
    auto made = sessionTemp();
    if (!made) return {"", made.error()};
    temp = *std::move(made);
    confinement.temp_dir = temp->Path();
  }
  // Confine fails with the refusal when the sandbox is enforced but unavailable:
  // such a command never runs unconfined, in the foreground or the background.
  auto wrapped = sandbox::Confine(shell, args->command, confinement);
  if (!wrapped) return {"", wrapped.error()};
  auto env = bashCommandEnv(ctx, b_.work_dir);
  if (!env) return {"", env.error()};
  // Goes by what Confine did with this command, not by the settings, so an unconfined command
  // keeps its environment as built.
  if (wrapped->confined) *env = sandbox::ConfinedEnv(*env);
  // The values follow the order in which ShellRun declares its fields; a field added in the middle
  // there would shift them. Handing over temp lets a job keep the folder after the tool is gone.
  ShellRun run{std::move(wrapped->argv),
               *std::move(env),
               b_.work_dir,
               shell,
               args->command,
               args->preserve_background_processes,
               b_.wait_delay,
               std::move(temp)};
  // The job outlives this call, so it takes the run over by move; the foreground only borrows it.
  if (args->run_in_background) return background(ctx, std::move(run));
  return foreground(ctx, run);
}

ExecuteResult Bash::foreground(const Context& ctx, const ShellRun& run) const {
  std::optional<CancelableContext> deadline;
  // A timeout of zero or less sets no deadline, and the command then runs under the caller's
  // context alone.
  if (b_.timeout > b_.timeout.zero()) deadline = WithTimeout(ctx, b_.timeout);
  const Context& run_ctx = deadline ? deadline->ctx : ctx;
  auto out = std::make_shared<BashCapture>(b_.output_head, b_.output_tail, ProgressFrom(ctx));
  // Given run_ctx and not ctx, so that reaching the deadline ends the command and also makes Run
  // kill what it left.
  Error err = run.Run(run_ctx, out);
  // Our deadline, not the caller's end, stopped the command.
  const bool timed_out = deadline && run_ctx.Err().Is(kErrDeadlineExceeded) && !ctx.Done();
  // Cancelled only after the run is over; any earlier it would stop the command itself.
  if (deadline) deadline->cancel();
  std::string output = out->Contents();
  // Tested before err, because a command stopped by the deadline can bring an error of its own and
  // the timeout is the clearer reason. Both failures still return the output captured so far.
  if (timed_out) return {std::move(output), Errorf("command timed out (> %s)", FormatDuration(b_.timeout))};
  if (err) return {std::move(output), Errorf("command exited: %w", err)};
  return {std::move(output), {}};
}

// The tool's timeout is not applied here, and the output goes to the job's writer instead of a
// BashCapture. The text returned only says that the job was started, not how it ended.
ExecuteResult Bash::background(const Context& ctx, ShellRun run) const {
  auto manager = jobs::FromContext(ctx);
  // Without a job manager the call fails; it does not fall back to a foreground run, which could
  // block for as long as the command lasts.
  if (!manager) return {"", Error::New("background execution is not available in this context")};
  // Taken before run is moved into the job below, which would leave its command unspecified.
  const std::string label = commandPreview(run.command);
  auto job = manager->StartForSession(
      jobs::SessionFromContext(ctx), "bash", label,
      [run = std::move(run)](const Context& job_ctx,
                             const std::shared_ptr<proc::Writer>& out) -> jobs::JobOutcome {
        // The text is empty because the output has already gone to out; only the error is left to
        // report.
        return {"", run.Run(job_ctx, out)};
      });
  const std::string& id = job->ID();
  return {Sprintf("Started background job %q. It keeps running across turns; read new output with "
                  "bash_output(job_id=%q), wait for it with wait, or stop it with kill_shell(job_id=%q).",
                  id, id, id),
          {}};
}

// Describes the artifact as it stands before the command runs, so it must be called ahead of
// Execute. The command itself is neither checked nor run.
Result<diff::Change> Bash::Preview(std::string_view raw) const {
  BashArgs args = TRY(decodeBashArgs(raw));
  if (strings::TrimSpace(args.artifact_path).empty()) {
    return Fail(Error::New("artifact_path is required for a recoverable Bash preview"));
  }
  if (args.run_in_background) return Fail(Error::New("artifact_path is unavailable for background commands"));
  // A relative path is taken against the tool's work directory, the one the command starts in.
  const std::string path = resolveIn(b_.work_dir, args.artifact_path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    Error err = fileutil::PathError("stat", path, errno);
    // A missing file is a normal case: the command is expected to create it, so the old content is
    // empty. Other stat errors fail the preview, since the old state is then unknown.
    if (fileutil::IsNotExist(err)) return diff::Build(path, "", "", "create");
    return Fail(Errorf("inspect artifact %s: %w", path, err));
  }
  // Checked before the file is opened, so an oversized file is not read into memory. A file of
  // exactly kMaxArtifactBytes still passes.
  if (info.st_size > kMaxArtifactBytes) {
    return Fail(
        Error::New(Sprintf("existing artifact %s is too large for a recovery point (%d bytes, limit %d)",
                           path, static_cast<int64_t>(info.st_size), kMaxArtifactBytes)));
  }
  // Non-blocking, so that a named pipe given as the artifact cannot hold the call.
  auto file = fileutil::File::Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!file) return Fail(Errorf("read artifact %s: %w", path, file.error()));
  auto bytes = file->ReadAll();
  if (!bytes) return Fail(Errorf("read artifact %s: %w", path, bytes.error()));
  diff::Change change;
  change.path = path;
  change.kind = "modify";
  change.old_bytes = *std::move(bytes);
  // Set for text files too: the old bytes are kept exactly as read, and no new content is given
  // because the command has yet to produce it.
  change.binary = true;
  return change;
}

}  // namespace

ToolPtr NewBash(BashBinding binding) {
  return std::make_shared<Bash>(std::move(binding));
}

// Fixes the shell at once: when the confinement names none, it is looked up here, and a path found
// now is what resolved() returns from then on. No timeout becomes zero, which foreground treats as
// no deadline.
ToolPtr ConfineBash(const sandbox::Confinement& confinement, std::optional<std::chrono::nanoseconds> timeout) {
  BashBinding b;
  b.sandbox = confinement;
  b.shell = confinement.shell.path.empty() ? sandbox::ResolveShell("", "") : confinement.shell;
  b.timeout = timeout.value_or(std::chrono::nanoseconds::zero());
  return NewBash(std::move(b));
}

}  // namespace kestrune::tool::builtin
