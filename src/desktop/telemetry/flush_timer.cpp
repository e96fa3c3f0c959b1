/*
 * Runs each delayed callback in a task that waits on a cancellable context. A state under a mutex
 * settles the race between Stop and the waiting task: whichever moves it out of pending first
 * wins, so no callback runs after a Stop that returned true.
 */
#include "desktop/telemetry/flush_timer.h"

#include <mutex>

#include "base/log.h"
#include "base/task_group.h"

namespace kestrune::desktop::telemetry {
namespace {

TaskGroup& TimerTasks() {
  static TaskGroup group;
  return group;
}

class SystemTimer : public TelemetryTimer {
 public:
  explicit SystemTimer(CancelFunc cancel) : cancel_(std::move(cancel)) {}

  bool Stop() override {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::kPending) return false;
      state_ = State::kStopped;
    }
    // The state already bars the callback; cancelling only wakes the waiting task early, and does
    // so with the lock released.
    cancel_();
    return true;
  }

  // Whether the callback may run now; once claimed, Stop no longer holds it back.
  bool Claim() {
    std::lock_guard lock(mu_);
    if (state_ != State::kPending) return false;
    state_ = State::kFired;
    return true;
  }

 private:
  enum class State { kPending, kStopped, kFired };
  std::mutex mu_;
  State state_ = State::kPending;
  CancelFunc cancel_;
};

}  // namespace

std::shared_ptr<TelemetryTimer> DefaultTelemetryAfterFunc(std::chrono::milliseconds delay,
                                                          std::function<void()> callback) {
  TaskGroup& tasks = TimerTasks();
  // Derived from the group's context, so the wait ends on either cancellation.
  auto [ctx, cancel] = WithCancel(tasks.context());
  auto timer = std::make_shared<SystemTimer>(cancel);
  tasks.Go([timer, ctx = std::move(ctx), delay, callback = std::move(callback)](const Context&) {
    // Ended early by Stop or by the end of the process.
    if (ctx.WaitFor(delay) || !timer->Claim()) return;
    try {
      callback();
    } catch (...) {
      log::Warn("desktop: telemetry timer callback failed", {{"err", ErrorFromCurrentException()}});
    }
  });
  return timer;
}

}  // namespace kestrune::desktop::telemetry
