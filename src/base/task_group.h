// Tasks owned by an object, in place of Go's goroutines: each runs on its own thread
// with the group's context, and the group cancels and joins them all before it goes.
// With tasks that return Error it also works like Go's errgroup: the first failure
// cancels the others and is what Wait returns. A task that throws fails with the
// exception's text ("task threw: ...") in place of ending the process.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace kestrune {

class TaskGroup {
 public:
  // Tasks see a child of parent, canceled by Cancel, by the first failing task, or
  // when parent ends.
  explicit TaskGroup(const Context& parent = Context::Background());
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the tasks and waits for all of them.
  ~TaskGroup();

  // Starts task(ctx) on a new thread; task returns void or Error. A task started
  // after Cancel still runs, and sees its context ended. Throws std::system_error,
  // with the group as it was, when the system will not start another thread.
  template <class F>
  void Go(F&& task) {
    using R = std::invoke_result_t<F&, const Context&>;
    static_assert(std::is_void_v<R> || std::is_same_v<R, Error>, "a task returns void or Error");
    if constexpr (std::is_void_v<R>) {
      Start([f = std::forward<F>(task)](const Context& ctx) mutable -> Error {
        f(ctx);
        return {};
      });
    } else {
      Start(std::function<Error(const Context&)>(std::forward<F>(task)));
    }
  }

  // Ends the group's context; tasks are expected to return promptly.
  void Cancel();

  // Blocks until every task (also those started meanwhile by other tasks) has
  // returned; gives the first error a task returned, if any. Call it from the owner,
  // not from inside a task of the same group.
  Error Wait();

  // The context the tasks get.
  const Context& context() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };

  void Start(std::function<Error(const Context&)> task);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::list<Task> tasks_;
  Error first_error_;
};

}  // namespace kestrune
