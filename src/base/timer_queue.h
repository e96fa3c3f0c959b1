// Timers of one owner run on one thread: a component with many short-lived timers
// (idle silences, settlement delays, relaunch back-offs) keeps one thread instead of
// one per timer. Deadlines are read from a Clock, so a test moves them with a
// FakeClock and then calls Settle, which makes the queue look at the clock again and
// waits for what fell due.
//
//   TimerQueue timers;                       // the system clock
//   auto h = timers.After(8s, [] { ... });   // runs on the queue's thread
//   timers.Cancel(h);                         // true: it will never run
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/timeutil.h"

namespace kestrune {

class TimerQueue {
 public:
  using Handle = uint64_t;  // 0 is never handed out

  // The clock must outlive the queue.
  explicit TimerQueue(const Clock& clock = SystemClock());
  // Drops every pending timer and waits for the one running, if any.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn once the clock has moved delay past now (at once for 0 or less). fn runs
  // on the queue's thread, one timer at a time; it may set and cancel timers.
  Handle After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // True when the timer was still pending: it will never run. False when it ran, is
  // running or was cancelled before.
  bool Cancel(Handle h);

  const Clock& clock() const { return clock_; }
  size_t Pending() const;

  // For tests over a FakeClock: blocks until at least n timers are pending, or bound
  // (real time) has passed; true when they are.
  bool WaitPending(size_t n, std::chrono::nanoseconds bound) const;
  // Blocks until no timer due at the clock's present time is pending or running.
  void Settle() const;

 private:
  struct Timer {
    Time due;
    std::function<void()> fn;
  };
  void Loop();
  // The pending timer due first; end() when none.
  std::map<Handle, Timer>::iterator Earliest();
  bool DueLocked() const;

  const Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;     // the loop: a new timer, Settle, the end
  mutable std::condition_variable changed_;  // waiters: a timer set or done
  std::map<Handle, Timer> timers_;
  Handle next_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrune
