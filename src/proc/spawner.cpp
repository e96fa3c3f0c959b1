/*
 * Passes jobs from calling threads to one worker thread through a locked queue. Run queues a job
 * and sleeps; Loop takes jobs in order, runs each without the lock and wakes the callers. One
 * condition variable serves both directions, hence notify_all.
 */
#include "proc/spawner.h"

namespace kestrune::proc {

struct Spawner::Job {
  std::function<Error()> fn;
  Error result;
  bool done = false;
};

Spawner::Spawner() : thread_([this] { Loop(); }) {}

Spawner::~Spawner() {
  Stop();
}

void Spawner::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Error Spawner::Run(std::function<Error()> job) {
  // A job that calls Run would otherwise wait for itself.
  if (std::this_thread::get_id() == thread_.get_id()) return job();
  // Lives on the caller's stack; the queued pointer stays valid because Run returns only once done
  // is set.
  Job item{std::move(job), {}, false};
  std::unique_lock lock(mu_);
  if (stopped_) return Error::New("spawner stopped");
  queue_.push_back(&item);
  cv_.notify_all();
  cv_.wait(lock, [&] { return item.done; });
  return item.result;
}

void Spawner::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // Jobs queued before Stop still run, so no caller waits for ever.
    Job* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    Error result;
    try {
      result = job->fn();
    } catch (...) {
      result = ErrorFromCurrentException();
    }
    lock.lock();
    job->result = std::move(result);
    job->done = true;
    cv_.notify_all();
  }
}

}  // namespace kestrune::proc
