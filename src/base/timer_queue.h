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
#include <memory>
#include <mutex>
#include <thread>

#include "base/timeutil.h"

namespace kestrune {

class TimerQueue {
 public:
  using Handle = uint64_t;  // 0 is never handed out

  // The clock must outlive the queue.
  explicit TimerQueue(const Clock& clock = SystemClock());
  // Drops every pending timer and waits for the one running, if any. A timer may drop
  // the last reference to the queue's owner, which ends the queue on its own thread:
  // that timer is not waited for, and the thread ends once it returns.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn once the clock has moved delay past now (at once for 0 or less). fn runs
  // on the queue's thread, one timer at a time; it may set and cancel timers.
  Handle After(std::chrono::nanoseconds delay, std::function<void()> fn);
  // True when the timer was still pending: it will never run. False when it ran, is
  // running or was cancelled before.
  bool Cancel(Handle h);

  const Clock& clock() const;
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
  // Shared with the thread, which may outlive the queue by the rest of a timer that
  // ended the queue.
  struct State {
    explicit State(const Clock& c) : clock(c) {}
    // The pending timer due first; end() when none.
    std::map<Handle, Timer>::iterator Earliest();
    bool DueLocked() const;

    const Clock& clock;
    mutable std::mutex mu;
    mutable std::condition_variable wake;     // the loop: a new timer, Settle, the end
    mutable std::condition_variable changed;  // waiters: a timer set or done
    std::map<Handle, Timer> timers;
    Handle next = 0;
    bool running = false;
    bool stopping = false;
  };
  static void Loop(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace kestrune
