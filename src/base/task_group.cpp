#include "base/task_group.h"

namespace kestrune {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::Cancel() {
  cancel_();
}

void TaskGroup::Start(std::function<Error(const Context&)> task) {
  std::lock_guard lock(mu_);
  // Reap threads that are done, so a long-lived group running many short tasks does
  // not collect thread handles until Wait.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto entry = tasks_.emplace(tasks_.end());
  // The thread marks its entry under mu_, which is held until the entry is complete.
  // A thread the system will not start (a user at its process limit, no memory for a
  // stack) throws here; its entry goes with it, or Wait would join a thread that never
  // was and end the process.
  try {
    entry->thread = std::thread([this, entry, task = std::move(task)]() mutable {
      Error err;
      try {
        err = task(ctx_);
      } catch (...) {
        // Unhandled, it would end the process from this thread; the waiter gets it
        // as the group's failure instead.
        err = Errorf("task threw: %w", ErrorFromCurrentException());
      }
      task = nullptr;
      bool first = false;
      {
        std::lock_guard lock(mu_);
        if (err && !first_error_) {
          first_error_ = err;
          first = true;
        }
      }
      // Outside mu_: cancellation runs callbacks, which may start tasks here.
      if (first) cancel_();
      // Only now may Start reap this thread: it joins under mu_, and a callback above
      // that starts a task needs mu_.
      std::lock_guard lock(mu_);
      entry->finished = true;
    });
  } catch (...) {
    tasks_.erase(entry);
    throw;
  }
}

Error TaskGroup::Wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) break;
      batch.splice(batch.end(), tasks_);
    }
    for (auto& t : batch) t.thread.join();
  }
  std::lock_guard lock(mu_);
  return first_error_;
}

}  // namespace kestrune
