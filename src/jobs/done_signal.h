// A one-shot signal in the manner of a Go channel that is only ever closed: a job's
// "settled" mark and the manager's "every task has ended" mark. Anyone may test it
// without blocking or wait for it, giving up when one of some contexts ends.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace kestrune::jobs {

class DoneSignal {
 public:
  // Closing twice is harmless.
  void Close();
  bool Closed() const;
  // Blocks until the signal closes or one of stops ends; true when it is closed
  // (a signal already closed wins over an ended context).
  bool Wait(std::initializer_list<Context> stops = {}) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

using DoneSignalPtr = std::shared_ptr<const DoneSignal>;

// Counts running tasks, like Go's sync.WaitGroup.
class WaitGroup {
 public:
  void Add();
  void Done();
  // Blocks until the count is zero.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace kestrune::jobs
