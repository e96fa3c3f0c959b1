/*
 * Runs one hook command through the shell and reports how it ended. spawn builds the filtered
 * environment, connects the payload and two capped buffers, waits for the run, and lets classify
 * turn the run's context and error into a SpawnResult. DefaultSpawner and SpawnerWithDrain differ
 * only in how long output is drained after the shell ends.
 */
#include "hook/spawn.h"

#include <memory>
#include <mutex>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/credentials.h"
#include "proc/run.h"
#include "proc/tree.h"

namespace kestrune::hook {
namespace {

// Keeps the first kOutputCap bytes and swallows the rest, so a chatty hook keeps
// running to its end instead of blocking on a full pipe.
class CappedBuffer : public proc::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // The inner min keeps the unsigned subtraction from wrapping. With 262000 bytes held, room is
    // 144: a write of 300 bytes keeps 144 and sets the flag, while one of exactly 144 fits without
    // setting it.
    const size_t room = kOutputCap - std::min(kOutputCap, held_.size());
    if (data.size() > room) truncated_ = true;
    held_.append(data.substr(0, std::min(room, data.size())));
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  bool Truncated() const {
    std::lock_guard lock(mu_);
    return truncated_;
  }

 private:
  mutable std::mutex mu_;
  std::string held_;
  bool truncated_ = false;
};

std::vector<std::string> hookEnv(const std::vector<std::string>& credentials,
                                 const std::map<std::string, std::string>& own) {
  std::vector<std::string> env = config::FilterCredentialEnv(Environ(), credentials);
  // After the inherited entries: the hook's own variables win, credential names
  // included, since the user wrote them for this hook.
  for (const auto& [name, value] : own) env.push_back(name + "=" + value);
  return env;
}

// The context is asked before the error, because a hook killed by time-out or cancellation may
// also report an exit error, which would hide the real cause. In those two cases exit_code keeps
// its initial -1.
void classify(const Context& run_ctx, const Error& err, SpawnResult& r) {
  if (run_ctx.Err().Is(kErrDeadlineExceeded)) {
    r.timed_out = true;
  } else if (run_ctx.Done()) {
    r.spawn_err = run_ctx.Err();
  } else if (const proc::ExitError* exit = err.As<proc::ExitError>()) {
    r.exit_code = exit->status.code;
  } else if (err) {
    r.spawn_err = err;
  } else {
    r.exit_code = 0;
  }
}

SpawnResult spawn(const Context& ctx, const SpawnInput& in, std::chrono::nanoseconds drain) {
  SpawnResult r;
  Result<std::vector<std::string>> credentials = config::CredentialEnvNamesForRoot(in.cwd);
  // If the credential names cannot be determined, the hook is not run at all, since its
  // environment could not be filtered.
  if (!credentials) {
    r.spawn_err = Errorf("prepare hook credential environment: %w", credentials.error());
    return r;
  }
  // The clock starts here, so reading the credential names does not use up the hook's time.
  CancelableContext run = WithTimeout(ctx, in.timeout);
  // By absolute path: the search path is the workspace's to change.
  auto cmd = std::make_shared<proc::Command>(run.ctx, "/bin/sh", std::vector<std::string>{"-c", in.command});
  cmd->dir = in.cwd;
  cmd->env = hookEnv(*credentials, in.env);
  cmd->std_in = proc::Stdio::From(in.stdin_text);
  auto out = std::make_shared<CappedBuffer>();
  auto errs = std::make_shared<CappedBuffer>();
  cmd->std_out = proc::Stdio::To(out);
  cmd->std_err = proc::Stdio::To(errs);
  cmd->wait_delay = drain;
  // Has to be set before the run starts, so that ending the context also ends the processes the
  // hook has started, not just the shell.
  proc::SetCancelKillsTree(cmd.get());
  const proc::RunResult done = proc::RunCommand(run.ctx, cmd, proc::RunOptions{});
  // Must come before the cancel below: afterwards the context would count as done, and a normal
  // exit would be reported as cancelled.
  classify(run.ctx, done.err, r);
  run.cancel();
  // Trimming follows the cap, so a truncated text can be shorter than kOutputCap.
  r.stdout_text = std::string(strings::TrimSpace(out->String()));
  r.stderr_text = std::string(strings::TrimSpace(errs->String()));
  r.truncated = out->Truncated() || errs->Truncated();
  return r;
}

}  // namespace

SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& in) {
  return spawn(ctx, in, kOutputDrain);
}

Spawner SpawnerWithDrain(std::chrono::nanoseconds drain) {
  // Captures the drain by value, so the returned spawner can be kept after this call ends.
  return [drain](const Context& ctx, const SpawnInput& in) { return spawn(ctx, in, drain); };
}

}  // namespace kestrune::hook
