#include "base/timer_queue.h"

#include <algorithm>

namespace kestrune {

namespace {
// A system clock set back while the loop waits would otherwise hold the timers up for
// as long as it was set back, and a fake clock moves without telling the loop; the
// loop looks at the clock at least this often.
constexpr std::chrono::milliseconds kTimerQueueLongestWait{1000};
}  // namespace

TimerQueue::TimerQueue(const Clock& clock) : st_(std::make_shared<State>(clock)) {
  thread_ = std::thread([st = st_] { Loop(st); });
}

TimerQueue::~TimerQueue() {
  std::map<Handle, Timer> dropped;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    dropped.swap(st_->timers);
    st_->wake.notify_all();
    st_->changed.notify_all();
  }
  // Outside the lock: what a dropped timer holds may cancel timers as it goes.
  dropped.clear();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // ended by its own timer, which the thread finishes alone
  else
    thread_.join();
}

TimerQueue::Handle TimerQueue::After(std::chrono::nanoseconds delay, std::function<void()> fn) {
  Time due = st_->clock.Now().Add(std::max(delay, std::chrono::nanoseconds(0)));
  std::lock_guard lock(st_->mu);
  Handle h = ++st_->next;
  // A timer set while the queue ends, by the one that ended it, never runs.
  if (st_->stopping) return h;
  st_->timers.emplace(h, Timer{due, std::move(fn)});
  st_->wake.notify_all();
  st_->changed.notify_all();
  return h;
}

bool TimerQueue::Cancel(Handle h) {
  std::lock_guard lock(st_->mu);
  bool pending = st_->timers.erase(h) > 0;
  if (pending) st_->changed.notify_all();
  return pending;
}

const Clock& TimerQueue::clock() const { return st_->clock; }

size_t TimerQueue::Pending() const {
  std::lock_guard lock(st_->mu);
  return st_->timers.size();
}

bool TimerQueue::WaitPending(size_t n, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(st_->mu);
  return st_->changed.wait_for(lock, bound, [&] { return st_->timers.size() >= n; });
}

bool TimerQueue::State::DueLocked() const {
  if (running) return true;
  Time now = clock.Now();
  return std::any_of(timers.begin(), timers.end(), [&](const auto& t) { return !t.second.due.After(now); });
}

void TimerQueue::Settle() const {
  std::unique_lock lock(st_->mu);
  // A fake clock may have moved since the loop last looked.
  st_->wake.notify_all();
  st_->changed.wait(lock, [&] { return !st_->DueLocked(); });
}

std::map<TimerQueue::Handle, TimerQueue::Timer>::iterator TimerQueue::State::Earliest() {
  auto first = timers.end();
  for (auto it = timers.begin(); it != timers.end(); ++it)
    if (first == timers.end() || it->second.due.Before(first->second.due)) first = it;
  return first;
}

void TimerQueue::Loop(const std::shared_ptr<State>& st) {
  std::unique_lock lock(st->mu);
  while (!st->stopping) {
    auto first = st->Earliest();
    if (first == st->timers.end()) {
      st->wake.wait(lock);
      continue;
    }
    std::chrono::nanoseconds left = first->second.due.Sub(st->clock.Now());
    if (left > std::chrono::nanoseconds(0)) {
      st->wake.wait_for(lock, std::min<std::chrono::nanoseconds>(left, kTimerQueueLongestWait));
      continue;
    }
    std::function<void()> fn = std::move(first->second.fn);
    st->timers.erase(first);
    st->running = true;
    lock.unlock();
    fn();
    // What the timer held goes here too, and may be the last of the queue's owner.
    fn = nullptr;
    lock.lock();
    st->running = false;
    st->changed.notify_all();
  }
}

}  // namespace kestrune
