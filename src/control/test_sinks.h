// The event recorders and the latch of the control tests, apart from the controller
// fixtures, so that a test of one owner builds without the controller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "event/event.h"
#include "event/sink.h"

namespace kestrune::control::testing {

using namespace std::chrono_literals;
inline constexpr auto kBound = kTestEventWait;  // no wait of a test for what must happen outlasts this

class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class CheckingSink : public event::Sink {
 public:
  ~CheckingSink() override {
    for (auto& t : stuck_) t.join();
  }
  void Emit(const event::Event& e) override {
    if (probe && violations_.load() == 0) CheckLockFree();  // one stall is enough to tell
    if (on_emit) on_emit(e);
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<event::Event> of(event::Kind kind) const {
    std::lock_guard lock(mu_);
    std::vector<event::Event> out;
    for (const auto& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Waits until n events of kind have arrived; false when they did not in time.
  bool WaitFor(event::Kind kind, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      size_t seen = 0;
      for (const auto& e : events_) seen += e.kind == kind;
      return seen >= n;
    });
  }
  int violations() const { return violations_.load(); }

  // Takes the controller's state lock; run from another task while an event is
  // emitted, it can finish only when the emitter does not hold that lock.
  std::function<void()> probe;
  std::function<void(const event::Event&)> on_emit;

 private:
  void CheckLockFree() {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    std::thread t([probe = probe, finished] {
      probe();
      finished->set_value();
    });
    if (done.wait_for(kBound) == std::future_status::ready) {
      t.join();
      return;
    }
    // The probe finishes once the emitter lets the lock go; joined at the end.
    violations_.fetch_add(1);
    std::lock_guard lock(mu_);
    stuck_.push_back(std::move(t));
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> events_;
  std::atomic<int> violations_{0};
  std::vector<std::thread> stuck_;
};

}  // namespace kestrune::control::testing
