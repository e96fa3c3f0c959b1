// A bounded queue between tasks, in the manner of a Go channel: senders block while
// it is full, receivers while it is empty, and both give up when their context ends
// or the channel is closed. Share it through std::shared_ptr<Channel<T>>.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace kestrune {

// Send on a closed channel (where Go would panic), and RecvResult once a closed
// channel is drained.
inline const Error kErrChannelClosed = Error::New("channel closed");

template <class T>
class Channel {
 public:
  // Go's unbuffered channel (capacity 0) hands each value over directly; here it is
  // treated as capacity 1, so a Send may return before a receiver has taken it.
  explicit Channel(size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Enqueues value, waiting while the channel is full. Returns kErrChannelClosed
  // when it is (or gets) closed, or ctx.Err() when ctx ends first; in both cases
  // nothing was enqueued. A context that has already ended always wins.
  Error Send(const Context& ctx, T value) {
    DoneRegistration wake;  // declared first so it goes after the lock is released
    bool watching = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return kErrChannelClosed;
      if (Error err = ctx.Err()) return err;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        not_empty_.notify_all();
        return {};
      }
      Wait(not_full_, ctx, wake, watching, lock);
    }
  }

  // The next value; kErrChannelClosed once the channel is closed and drained, or
  // ctx.Err() when ctx ends first (an ended context wins over a queued value).
  // Values still queued at close are delivered.
  Result<T> RecvResult(const Context& ctx) {
    DoneRegistration wake;
    bool watching = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (Error err = ctx.Err()) return Fail(std::move(err));
      if (!items_.empty()) return PopLocked();
      if (closed_) return Fail(kErrChannelClosed);
      Wait(not_empty_, ctx, wake, watching, lock);
    }
  }

  // RecvResult without telling why nothing came.
  std::optional<T> Recv(const Context& ctx) {
    auto r = RecvResult(ctx);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Enqueues without waiting; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_all();
    return true;
  }

  // A queued value, if there is one right now.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Refuses further sends and wakes every blocked sender and receiver; receivers
  // still get what is queued. Closing twice is harmless.
  void Close() {
    // Notified under the lock: a woken receiver may return and let the channel be
    // destroyed as soon as it can see closed_, which must not happen mid-notify.
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  // Waiters may leave without taking their turn (their context ended), so changes
  // wake every waiter rather than one that might not act on it.
  T PopLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_all();
    return value;
  }

  // Waits on cv until notified. The first time in a call it instead arranges for
  // the end of ctx to wake this waiter and returns, so the caller re-checks: the
  // callback may run at once, inline, and takes mu_, so mu_ is dropped meanwhile.
  void Wait(std::condition_variable& cv, const Context& ctx, DoneRegistration& wake, bool& watching,
            std::unique_lock<std::mutex>& lock) {
    if (watching) {
      cv.wait(lock);
      return;
    }
    watching = true;
    lock.unlock();
    wake = ctx.OnDone([this] {
      { std::lock_guard l(mu_); }
      not_full_.notify_all();
      not_empty_.notify_all();
    });
    lock.lock();
  }

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  const size_t capacity_;
  bool closed_ = false;
};

}  // namespace kestrune
