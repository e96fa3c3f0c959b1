#include "proc/run.h"

#include <condition_variable>
#include <utility>

#include "base/log.h"
#include "base/task_group.h"

namespace kestrune::proc {

struct RunAccess {
  static void MarkStarted(TrackedCommand& t, pid_t pid) {
    std::lock_guard lock(t.mu_);
    t.diag_.root_pid = pid;
    t.diag_.tracked = true;
    t.diag_.job_object_created = false;
  }
  static RunDiagnostics MarkGraceExpired(TrackedCommand& t, std::chrono::nanoseconds window) {
    std::lock_guard lock(t.mu_);
    t.diag_.cancel_wait_grace_expired = true;
    t.diag_.cancel_retry_window_millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    return t.diag_;
  }
  static void CountRetryKill(TrackedCommand& t) {
    std::lock_guard lock(t.mu_);
    t.diag_.retry_kill_calls++;
  }
  static void SetTexts(TrackedCommand& t, const RunOptions& o) {
    std::lock_guard lock(t.mu_);
    t.diag_.source = o.source;
    t.diag_.shell_kind = o.shell_kind;
    t.diag_.shell_path = o.shell_path;
    t.diag_.command_preview = o.command_preview;
  }
};

namespace {

// Owns the tasks that outlive a cancelled run: they are cancelled and joined when
// the process shuts down, after giving up the output they still wait for.
TaskGroup& Background() {
  static TaskGroup group;
  return group;
}

// The wait's result, a queue of capacity 1: the waiting task writes it once and
// never blocks; the caller or else the retry task takes it.
struct WaitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;

  void Put(Error err) {
    {
      std::lock_guard lock(mu);
      result = std::move(err);
    }
    cv.notify_all();
  }
  void Wake() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
  // The result once it arrives or ctx ends; nothing when ctx ended first. When ctx
  // has ended the run counts as cancelled, also if the kill made the wait return
  // before this task looked.
  std::optional<Error> TakeUnlessDone(const Context& ctx) {
    DoneRegistration wake = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value() || ctx.Done(); });
    if (result && !ctx.Done()) return std::move(result);
    return std::nullopt;
  }
  std::optional<Error> TakeWithin(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, d, [&] { return result.has_value(); })) return std::nullopt;
    return std::move(result);
  }
  Error Take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }
};

// Waits for cmd in a background task that puts the wait's result into the slot.
std::shared_ptr<WaitSlot> WaitInBackground(const std::shared_ptr<Command>& cmd) {
  auto slot = std::make_shared<WaitSlot>();
  Background().Go([cmd, slot](const Context& group_ctx) {
    // At shutdown, a wait that is still blocked is released too.
    DoneRegistration stop = group_ctx.OnDone([cmd] {
      KillTree(cmd.get());
      cmd->AbandonIO();
    });
    slot->Put(cmd->Wait());
  });
  return slot;
}

template <class Rep, class Period>
std::chrono::nanoseconds OrDefault(std::chrono::duration<Rep, Period> d, std::chrono::nanoseconds fallback) {
  return d <= d.zero() ? fallback : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

void RetryKills(const Context& group_ctx, std::shared_ptr<TrackedCommand> tracked,
                std::shared_ptr<WaitSlot> slot, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds window) {
  using SteadyClock = std::chrono::steady_clock;
  DoneRegistration wake = group_ctx.OnDone([slot] { slot->Wake(); });
  const auto deadline = SteadyClock::now() + window;
  auto next = SteadyClock::now() + interval;
  const auto& cmd = tracked->command();
  for (;;) {
    std::unique_lock lock(slot->mu);
    const auto until = std::min(next, deadline);
    slot->cv.wait_until(lock, until, [&] { return slot->result.has_value() || group_ctx.Done(); });
    if (slot->result) break;  // the wait finally returned; its error is dropped
    lock.unlock();
    if (group_ctx.Done()) {
      cmd->AbandonIO();
      break;
    }
    if (SteadyClock::now() >= deadline) {
      RunDiagnostics d = tracked->Diagnostics();
      log::Warn("proc: command cleanup retry window ended", {{"source", d.source},
                                                             {"shell_kind", d.shell_kind},
                                                             {"shell_path", d.shell_path},
                                                             {"command_preview", d.command_preview},
                                                             {"root_pid", d.root_pid},
                                                             {"kill_calls", d.kill_calls},
                                                             {"retry_kill_calls", d.retry_kill_calls}});
      // Whatever still holds the output is beyond reach; stop waiting for it so
      // the wait finishes and no task is left blocked.
      cmd->AbandonIO();
      break;
    }
    if (SteadyClock::now() >= next) {
      RunAccess::CountRetryKill(*tracked);
      tracked->Kill();
      next += interval;
    }
  }
  tracked->StopTracking();
}

// A plain run: the end of the context kills the tree. A descendant that left the
// group may still hold the output; once the grace has passed the output is given
// up, so the leader (killed, or ending soon) is reaped and the caller released.
Error RunUntracked(const Context& ctx, const std::shared_ptr<Command>& cmd, std::chrono::nanoseconds grace) {
  SetCancelKillsTree(cmd.get());
  if (Error err = cmd->Start()) return err;
  auto slot = WaitInBackground(cmd);
  if (auto err = slot->TakeUnlessDone(ctx)) return std::move(*err);
  KillTree(cmd.get());  // the command's own context may differ from ctx
  if (auto err = slot->TakeWithin(grace)) return std::move(*err);
  cmd->AbandonIO();
  Error wait_err = slot->Take();
  return MakeCanceledWaitError(ctx.Err(), std::move(wait_err));
}

}  // namespace

void TrackedCommand::Kill() {
  {
    std::lock_guard lock(mu_);
    killed_ = true;
    diag_.kill_calls++;
    job_ = 0;
  }
  KillTree(cmd_.get());
}

void TrackedCommand::StopTracking() {
  std::lock_guard lock(mu_);
  if (tracker_) tracker_->Stop();
  tracker_.reset();
}

RunDiagnostics TrackedCommand::Diagnostics() const {
  std::lock_guard lock(mu_);
  return diag_;
}

bool TrackedCommand::Killed() const {
  std::lock_guard lock(mu_);
  return killed_;
}

void Kill(TrackedCommand* tracked) {
  if (tracked) tracked->Kill();
}

RunDiagnostics Diagnostics(const TrackedCommand* tracked) {
  return tracked ? tracked->Diagnostics() : RunDiagnostics{};
}

Error MakeCanceledWaitError(Error cause, Error wait_err) {
  std::string text = cause ? cause.Text() : wait_err ? wait_err.Text() : "command wait canceled";
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  if (wait_err) causes.push_back(wait_err);
  return Error::WithDetail(std::move(text), CanceledWaitError{std::move(cause), std::move(wait_err)},
                           std::move(causes));
}

RunResult RunCommand(const Context& ctx, std::shared_ptr<Command> cmd, RunOptions options) {
  using namespace std::chrono_literals;
  const auto grace = OrDefault(options.cancel_wait_grace, 1s);
  const auto interval = OrDefault(options.cancel_retry_interval, 500ms);
  const auto window = OrDefault(options.cancel_retry_window, 5s);
  if (!cmd) return {nullptr, Error::New("exec: no command")};

  if (!options.track) return {nullptr, RunUntracked(ctx, cmd, grace)};

  auto tracked = std::make_shared<TrackedCommand>(cmd);
  RunAccess::SetTexts(*tracked, options);
  std::weak_ptr<TrackedCommand> weak = tracked;
  Command* raw = cmd.get();
  cmd->cancel = [weak, raw]() -> Error {
    if (auto t = weak.lock()) t->Kill();
    return raw->ctx.Err();
  };
  SetProcessGroupKill(cmd.get());
  if (Error err = cmd->Start()) return {tracked, err};
  RunAccess::MarkStarted(*tracked, cmd->Pid());

  auto slot = WaitInBackground(cmd);
  if (auto err = slot->TakeUnlessDone(ctx)) {
    tracked->StopTracking();
    return {tracked, std::move(*err)};
  }

  const Error cause = ctx.Err();
  tracked->Kill();
  if (auto wait_err = slot->TakeWithin(grace)) {
    tracked->StopTracking();
    return {tracked, MakeCanceledWaitError(cause, std::move(*wait_err))};
  }

  RunDiagnostics d = RunAccess::MarkGraceExpired(*tracked, window);
  log::Warn("proc: command wait still blocked after cancellation",
            {{"source", d.source},
             {"shell_kind", d.shell_kind},
             {"shell_path", d.shell_path},
             {"command_preview", d.command_preview},
             {"root_pid", d.root_pid},
             {"tracked", d.tracked},
             {"job_object_created", d.job_object_created},
             {"tree_tracker_started", d.tree_tracker_started},
             {"retry_window_ms", d.cancel_retry_window_millis}});
  Background().Go([tracked, slot, interval, window](const Context& group_ctx) {
    RetryKills(group_ctx, tracked, slot, interval, window);
  });
  return {tracked, cause};
}

void WaitForBackgroundCleanup() {
  (void)Background().Wait();
}

}  // namespace kestrune::proc
