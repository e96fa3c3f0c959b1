// Cancellation, deadlines and request-scoped values in the manner of Go's context
// package. A Context is a cheap copyable handle to shared state; every blocking
// operation takes one and returns promptly once it has ended.
//
// Deadlines are measured on std::chrono::steady_clock, so changes of the wall
// clock neither advance nor delay them. They fire from one process-wide timer
// thread without anyone polling.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace kestrune {

// Err() of a context ended by its cancel function (or a canceled ancestor).
inline const Error kErrCanceled = Error::New("context canceled");
// Err() of a context whose deadline (or an ancestor's) passed.
inline const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

// A key for Context values. Keys compare by identity (their address), so keep each
// one in a namespace-scope or static variable that outlives every context using it:
//   inline const ContextKey<std::string> kRequestIdKey{"request id"};
template <class T>
class ContextKey {
 public:
  explicit ContextKey(std::string name = {}) : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

namespace detail {
class CancelState;
struct ContextNode;
}  // namespace detail
struct ContextAccess;

// Keeps a callback registered with Context::OnDone. Destroying it (or Stop) takes
// the callback back; once that returns the callback will not start, and if it was
// already running on another thread, Stop waits for it to finish (so whatever it
// touches may be destroyed right after). Calling Stop from inside the callback
// itself does not wait.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Stop(); }

  // True when this call kept the callback from running; false when it already
  // ran (or is running), or nothing was registered.
  bool Stop();

 private:
  friend class Context;
  friend struct ContextAccess;
  DoneRegistration(std::shared_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  // The same as Background().
  Context() = default;

  // The root context: never ends, has no deadline and no values.
  static Context Background() { return Context(); }

  // Whether the context has ended (canceled or past its deadline).
  bool Done() const;

  // Empty while live; kErrCanceled or kErrDeadlineExceeded once ended.
  Error Err() const;

  // Blocks until the context ends. On Background this blocks forever.
  void Wait() const;

  // A cancellable pause: sleeps for d, or less if the context ends first. Returns
  // true when the context has ended (the pause was cut short or it was already
  // over), false when the whole duration elapsed with the context live.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // The time the context will end by itself, if any (the earliest of its own and
  // its ancestors' deadlines).
  std::optional<TimePoint> Deadline() const;

  // Runs callback exactly once when the context ends, on the thread that ends it
  // (the canceller, or the shared timer thread for deadlines), so it must be quick
  // and must not block; if the context has already ended, callback runs right now
  // on this thread. On a context that can never end (Background and its value
  // children) the callback never runs. Keep the returned registration for as long
  // as the callback may run.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> callback) const;

  // The value stored under key by this context or its nearest ancestor holding
  // one, or nullptr. The pointer stays valid while any context sharing it exists.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;
  detail::CancelState* state() const;

  // Null for Background.
  std::shared_ptr<const detail::ContextNode> node_;
};

// Ends the context it came from with kErrCanceled (and all of its descendants).
// Safe to call many times and from any thread; calls after the first do nothing.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child of parent that ends when cancel is called or when parent ends (with
// parent's error). Dropping every handle of the child (contexts, cancel function,
// registrations) releases it, also while the parent lives on.
CancelableContext WithCancel(const Context& parent);

// A child that also ends with kErrDeadlineExceeded at deadline. A deadline later
// than parent's changes nothing but adds a cancel function; one already passed
// gives a child that has ended.
CancelableContext WithDeadline(const Context& parent, Context::TimePoint deadline);

// WithDeadline(parent, now + timeout).
CancelableContext WithTimeout(const Context& parent, Context::Duration timeout);

namespace detail {
Context WithValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);

// How many cancelable contexts exist and how many deadlines wait in the timer, so
// tests can show that discarded contexts leave nothing behind.
struct ContextStats {
  size_t live_contexts;
  size_t pending_timers;
};
ContextStats GetContextStats();
}  // namespace detail

// A child carrying value under key; it ends when parent ends.
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return detail::WithValueImpl(parent, &key, std::make_shared<const T>(std::forward<V>(value)));
}

}  // namespace kestrune
