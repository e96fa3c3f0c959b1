// Calls of other threads run on the toolkit's thread, for the main window and the
// floating window alike. Private to this package, like gtk_shell.h.
//
// A call is always queued on the loop of the toolkit's thread, and its caller waits.
// It never runs on the caller's thread, not even while the loop has not started yet
// or between its runs, when another thread could take the loop's context and GLib's
// own invoke would run it there: the toolkit, the web view and its script engine are
// the toolkit's thread's alone, and WebKit stops the whole program at a call from
// another one. What the toolkit's thread does before its loop runs (its start-up
// hook) is one of its callbacks like any other: it must not wait for a worker that
// calls the window, as no callback on the loop may.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrune::shell::gtk {

class ToolkitCalls {
 public:
  // The caller's thread is the toolkit's from now on.
  void Bind() { toolkit_thread_ = std::this_thread::get_id(); }
  bool OnToolkitThread() const { return std::this_thread::get_id() == toolkit_thread_; }

  // Runs fn on the toolkit's thread, at once on that thread itself, and waits for it.
  // False without running fn once running reads false before the loop got to it (the
  // window ended, or its loop never starts), and when fn returns false.
  bool Run(std::function<bool()> fn, const std::atomic<bool>& running) {
    if (OnToolkitThread()) return fn();
    if (!running) return false;
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    call->waiting = &waiting_;
    ++waiting_;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunCall, new std::shared_ptr<Call>(call), FreeCall);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    std::unique_lock lock(call->mu);
    while (!call->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return call->state == State::kDone; })) {
      // The loop may end before it gets to the call; the wait then gives up, and the
      // call, which refers to the caller's stack, never runs.
      if (!running && call->state == State::kPending) {
        call->state = State::kAbandoned;
        --waiting_;
        return false;
      }
    }
    return call->ran;
  }

  // Calls of other threads handed to the toolkit's thread and not yet begun there.
  size_t Waiting() const { return waiting_.load(); }

 private:
  enum class State { kPending, kRunning, kDone, kAbandoned };
  struct Call {
    std::function<bool()> fn;
    std::atomic<size_t>* waiting = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    State state = State::kPending;
    bool ran = false;
  };

  static gboolean RunCall(gpointer data) {
    Call& call = **static_cast<std::shared_ptr<Call>*>(data);
    {
      std::lock_guard lock(call.mu);
      if (call.state == State::kAbandoned) return G_SOURCE_REMOVE;
      call.state = State::kRunning;
      --*call.waiting;
    }
    bool ran = call.fn();
    {
      std::lock_guard lock(call.mu);
      call.ran = ran;
      call.state = State::kDone;
    }
    call.cv.notify_all();
    return G_SOURCE_REMOVE;
  }

  static void FreeCall(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }

  std::thread::id toolkit_thread_;
  std::atomic<size_t> waiting_{0};
};

}  // namespace kestrune::shell::gtk
