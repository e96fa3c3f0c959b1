/*
 * Checks how contexts end, carry values and call back. Each test derives contexts from Background,
 * often several deep, then ends some by calling a cancel function or letting a deadline pass, and
 * looks at Done, Err and the registered callbacks. An end travels down to descendants, while value
 * lookups travel up to ancestors. Timing checks pair a short deadline with a far longer limit, and
 * the threaded tests use latches and promises to fix the order of events.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Lookups go by the key object, so the tests share these two instances.
const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kNumberKey{"number"};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  DoneRegistration reg = bg.OnDone([&] { ran = true; });
  // Stop reports whether it kept a pending callback from running; Background never ends, so there
  // is nothing to hold back.
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(ran);
}

TEST(Context, CancelReachesGrandchildrenNotParentsOrSiblings) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context valued = WithValue(child, kNameKey, "x");
  auto [grandchild, cancel_grandchild] = WithTimeout(valued, 1h);
  auto [sibling, cancel_sibling] = WithCancel(Context::Background());

  cancel_grandchild();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done()) << "canceling a child must leave its parent alone";

  // The first grandchild has already ended, so a fresh one is needed to show the parent's cancel
  // passing through the value-only context.
  auto [grandchild2, cancel2] = WithTimeout(valued, 1h);
  cancel_parent();
  for (const Context* c : {&parent, &child, &valued, &grandchild2}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->Err().Is(kErrCanceled)) << c->Err().Text();
  }
  EXPECT_EQ(grandchild2.Err().Text(), "context canceled");
  EXPECT_FALSE(sibling.Done());

  // A child of an ended context starts ended, with the parent's error.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late.Err().Is(kErrCanceled));
  cancel_late();
  cancel_late();  // harmless
}

TEST(Context, ValuesAreFoundThroughAncestorsAndShadowed) {
  // The valued context is a temporary, so reading "outer" through c1 later also shows that a child
  // keeps its ancestors alive.
  auto [c1, cancel] = WithCancel(WithValue(Context::Background(), kNameKey, std::string("outer")));
  Context c2 = WithValue(WithValue(c1, kNumberKey, 7), kNameKey, std::string("inner"));
  ASSERT_NE(c2.Value(kNameKey), nullptr);
  EXPECT_EQ(*c2.Value(kNameKey), "inner");
  EXPECT_EQ(*c2.Value(kNumberKey), 7);
  EXPECT_EQ(*c1.Value(kNameKey), "outer");
  // Lookups only go upwards: the number was added below c1.
  EXPECT_EQ(c1.Value(kNumberKey), nullptr);
  const ContextKey<std::string> same_name_other_key{"name"};
  EXPECT_EQ(c2.Value(same_name_other_key), nullptr) << "keys compare by identity";
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  std::promise<void> fired;
  // Declared after the promise and so destroyed first, which stops the callback before the promise
  // it captures is gone.
  DoneRegistration reg = ctx.OnDone([&] { fired.set_value(); });
  // Nobody touches ctx: the callback has to come from the timer.
  ASSERT_EQ(fired.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(ctx.Err().Is(kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");

  // WaitFor is cut short by the deadline.
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 20ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx2.WaitFor(30s));
  // The bound sits far from both 20ms and 30s, so a slow machine passes and a wait that ignores
  // the deadline fails.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ctx2.Err().Is(kErrDeadlineExceeded));
}

TEST(Context, DeadlinesCombineWithParents) {
  // One reading of the clock serves all the deadlines, which lets them be compared exactly.
  auto now = Context::Clock::now();
  auto [outer, c1] = WithDeadline(Context::Background(), now + 1h);
  auto [later, c2] = WithDeadline(outer, now + 2h);
  EXPECT_EQ(*later.Deadline(), now + 1h) << "the earlier ancestor deadline holds";
  auto [sooner, c3] = WithDeadline(outer, now + 30min);
  EXPECT_EQ(*sooner.Deadline(), now + 30min);

  // A deadline already past ends the context on creation, with no wait for a timer, and leaves the
  // parent running.
  auto [past, c4] = WithDeadline(outer, now - 1s);
  EXPECT_TRUE(past.Err().Is(kErrDeadlineExceeded));
  EXPECT_FALSE(outer.Done());

  // A parent's deadline ends the child with the parent's error.
  auto [short_parent, c5] = WithTimeout(Context::Background(), 10ms);
  auto [child, c6] = WithCancel(short_parent);
  child.Wait();
  EXPECT_TRUE(child.Err().Is(kErrDeadlineExceeded));
  EXPECT_FALSE(later.WaitFor(1ms));

  // The largest durations mean "no end", not an overflow.
  auto [forever, c7] = WithTimeout(outer, Context::Duration::max());
  EXPECT_EQ(*forever.Deadline(), now + 1h);
  auto [never, c8] = WithTimeout(Context::Background(), Context::Duration::max());
  // With no ancestor deadline to cap it, the sum stops at the largest time point instead of
  // wrapping into the past.
  EXPECT_EQ(*never.Deadline(), Context::TimePoint::max());
  auto [gone, c9] = WithTimeout(Context::Background(), Context::Duration::min());
  EXPECT_TRUE(gone.Err().Is(kErrDeadlineExceeded));
  // Without this cancel the unlimited wait below would not return.
  c8();
  EXPECT_TRUE(never.WaitFor(Context::Duration::max()));
}

TEST(Context, OnDoneRunsExactlyOnceUnderConcurrentCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(ctx);
    std::atomic<int> calls{0}, child_calls{0};
    DoneRegistration r1 = ctx.OnDone([&] { calls++; });
    DoneRegistration r2 = child.OnDone([&] { child_calls++; });
    // Nine arrivals are the eight workers plus this thread, so the cancels start as close together
    // as possible.
    std::latch go(9);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        // Four threads cancel the parent and four the child, so the child's end can come from
        // either side.
        if (i % 2)
          cancel();
        else
          cancel_child();
      });
    }
    go.arrive_and_wait();
    // Destroying the jthreads joins them, so the counts are read after every cancel has returned.
    threads.clear();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(child_calls.load(), 1);
  }
}

TEST(Context, OnDoneAfterTheEndRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  DoneRegistration reg = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(reg.Stop());
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, StoppedOrDestroyedRegistrationsNeverRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int stopped = 0, destroyed = 0, moved = 0, kept = 0;
  DoneRegistration a = ctx.OnDone([&] { stopped++; });
  EXPECT_TRUE(a.Stop());
  EXPECT_FALSE(a.Stop());
  {
    // Leaving the block destroys the registration without an explicit Stop.
    DoneRegistration b = ctx.OnDone([&] { destroyed++; });
  }
  DoneRegistration c = ctx.OnDone([&] { moved++; });
  c = ctx.OnDone([&] { kept++; });  // assigning over a registration stops the old one
  cancel();
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(kept, 1);
}

TEST(Context, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  DoneRegistration reg = ctx.OnDone([&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  // The callback may hold up whoever cancels until release is set, and this thread sets it, so the
  // cancel runs elsewhere.
  std::jthread canceller([&] { cancel(); });
  // Makes sure the callback is already inside; otherwise Stop could come first and simply prevent
  // it.
  entered.get_future().wait();
  std::atomic<bool> stop_returned{false};
  // Declared after everything it captures, so it is joined before reg and the flags are destroyed.
  std::jthread stopper([&] {
    reg.Stop();
    stop_returned = true;
    EXPECT_TRUE(finished.load()) << "Stop returned while the callback still ran";
  });
  // Gives a Stop that fails to wait time to return. A late thread start can hide such a failure
  // but not cause a false one.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stop_returned.load());
  release.set_value();
}

TEST(Context, DiscardedChildrenLeaveNothingBehind) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // Later counts are compared with this snapshot, so contexts that already exist do not matter.
  auto before = detail::GetContextStats();
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    Context grandchild = WithValue(child, kNumberKey, i);
    // No cancel function is called in the loop: leaving the scope has to release contexts, timers
    // and registrations by itself.
    DoneRegistration reg = grandchild.OnDone([] {});
  }
  auto after = detail::GetContextStats();
  EXPECT_EQ(after.live_contexts, before.live_contexts);
  EXPECT_EQ(after.pending_timers, before.pending_timers);

  // Ending a context early drops its timer as well.
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  EXPECT_EQ(detail::GetContextStats().pending_timers, before.pending_timers + 1);
  // The context is still in scope below, so it is the cancel and not destruction that removes the
  // timer.
  cancel_timed();
  EXPECT_EQ(detail::GetContextStats().pending_timers, before.pending_timers);
}

}  // namespace
}  // namespace kestrune
