#include "jobs/done_signal.h"

#include <vector>

namespace kestrune::jobs {

void DoneSignal::Close() {
  // Notified under the lock: a woken waiter may drop the last reference at once.
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool DoneSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool DoneSignal::Wait(std::initializer_list<Context> stops) const {
  // Registered before the lock is taken, since a callback of an ended context runs
  // at once and takes the lock; destroyed after it is released.
  std::vector<DoneRegistration> wakes;
  wakes.reserve(stops.size());
  for (const Context& stop : stops) {
    wakes.push_back(stop.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }));
  }
  auto stopped = [&] {
    for (const Context& stop : stops) {
      if (stop.Done()) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || stopped(); });
  return closed_;
}

void WaitGroup::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

}  // namespace kestrune::jobs
