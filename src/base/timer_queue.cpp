#include "base/timer_queue.h"

#include <algorithm>

namespace kestrune {

namespace {
// A system clock set back while the loop waits would otherwise hold the timers up for
// as long as it was set back, and a fake clock moves without telling the loop; the
// loop looks at the clock at least this often.
constexpr std::chrono::milliseconds kTimerQueueLongestWait{1000};
}  // namespace

TimerQueue::TimerQueue(const Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { Loop(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    timers_.clear();
    wake_.notify_all();
  }
  thread_.join();
}

TimerQueue::Handle TimerQueue::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  Time due = clock_.Now().Add(std::max(delay, std::chrono::nanoseconds(0)));
  std::lock_guard lock(mu_);
  Handle h = ++next_;
  timers_.emplace(h, Timer{due, std::move(fn)});
  wake_.notify_all();
  changed_.notify_all();
  return h;
}

bool TimerQueue::Cancel(Handle h) {
  std::lock_guard lock(mu_);
  bool pending = timers_.erase(h) > 0;
  if (pending) changed_.notify_all();
  return pending;
}

size_t TimerQueue::Pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool TimerQueue::WaitPending(size_t n, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return timers_.size() >= n; });
}

bool TimerQueue::DueLocked() const {
  if (running_) return true;
  Time now = clock_.Now();
  return std::any_of(timers_.begin(), timers_.end(), [&](const auto& t) { return !t.second.due.After(now); });
}

void TimerQueue::Settle() const {
  std::unique_lock lock(mu_);
  // A fake clock may have moved since the loop last looked.
  wake_.notify_all();
  changed_.wait(lock, [&] { return !DueLocked(); });
}

std::map<TimerQueue::Handle, TimerQueue::Timer>::iterator TimerQueue::Earliest() {
  auto first = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (first == timers_.end() || it->second.due.Before(first->second.due)) first = it;
  return first;
}

void TimerQueue::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto first = Earliest();
    if (first == timers_.end()) {
      wake_.wait(lock);
      continue;
    }
    std::chrono::nanoseconds left = first->second.due.Sub(clock_.Now());
    if (left > std::chrono::nanoseconds(0)) {
      wake_.wait_for(lock, std::min<std::chrono::nanoseconds>(left, kTimerQueueLongestWait));
      continue;
    }
    std::function<void()> fn = std::move(first->second.fn);
    timers_.erase(first);
    running_ = true;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace kestrune
