// The queue of calls to the toolkit's thread over GLib's real loop, no display: a
// call of another thread runs on the toolkit's thread only, even while that thread
// has no loop running (when GLib's own invoke would run it on the caller), and a
// call the loop never gets to is given up without running.
#include "platform/shell/toolkit_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/test_wait.h"

namespace kestrune::shell::gtk {
namespace {

using std::chrono::steady_clock;

// Waits, without running the loop, until calls has n waiting; whether it did. A
// caller that came back meanwhile had its call run somewhere else.
bool AwaitWaiting(const ToolkitCalls& calls, size_t n, const std::atomic<bool>& returned) {
  for (auto until = steady_clock::now() + kTestEventWait; steady_clock::now() < until && !returned;) {
    if (calls.Waiting() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ToolkitCalls, ACallOfAnotherThreadRunsOnlyOnTheToolkitsThread) {
  struct Case {
    const char* name;
    bool bound;         // the toolkit's thread is known
    bool running;       // the loop will run
    bool ends_waiting;  // the loop ends while the call waits
    bool returns;       // what the call's function answers
    bool ran;           // the function ran, on the toolkit's thread
    bool answer;
  };
  const Case cases[] = {
      {"a call while the loop has not run yet", true, true, false, true, true, true},
      {"a function that answers false", true, true, false, false, true, false},
      {"a call the loop ends before reaching", true, true, true, true, false, false},
      {"a call once the loop has ended", true, false, false, true, false, false},
      {"a call before there is a toolkit's thread", false, false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolkitCalls calls;
    if (c.bound) calls.Bind();
    std::atomic<bool> running{c.running};
    std::optional<std::thread::id> ran_on;
    std::optional<bool> answer;
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      answer = calls.Run(
          [&] {
            ran_on = std::this_thread::get_id();
            return c.returns;
          },
          running);
      returned = true;
    });
    if (c.running) {
      // The toolkit's thread runs no loop yet, so the caller could take the loop's
      // context: the call must wait for this thread all the same.
      if (!AwaitWaiting(calls, 1, returned)) {
        ADD_FAILURE() << "the call was not handed to the toolkit's thread";
        running = false;
        caller.join();
        continue;
      }
      EXPECT_FALSE(ran_on.has_value()) << "the call ran on its caller's thread";
      if (c.ends_waiting) {
        running = false;
        caller.join();
        EXPECT_EQ(calls.Waiting(), 0u);
      }
      // The loop runs now, as it does once the window's start-up is over.
      while (!returned) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::yield();
      }
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    if (caller.joinable()) caller.join();
    EXPECT_EQ(answer, std::optional<bool>(c.answer));
    EXPECT_EQ(ran_on.has_value(), c.ran);
    if (ran_on) {
      EXPECT_EQ(*ran_on, std::this_thread::get_id()) << "the call ran off the toolkit's thread";
    }
    EXPECT_EQ(calls.Waiting(), 0u);
  }
}

TEST(ToolkitCalls, ACallOnTheToolkitsThreadRunsAtOnce) {
  ToolkitCalls calls;
  calls.Bind();
  std::atomic<bool> running{false};
  int runs = 0;
  EXPECT_TRUE(calls.Run([&] { return ++runs > 0; }, running)) << "whether or not a loop runs";
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(g_main_context_pending(nullptr)) << "nothing was queued";
}

}  // namespace
}  // namespace kestrune::shell::gtk
