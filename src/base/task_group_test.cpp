#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <stdexcept>
#include <thread>

#include "base/strings.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, DestructorCancelsAndJoins) {
  std::atomic<int> started{0}, finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 5; ++i) {
      group.Go([&](const Context& ctx) {
        started++;
        ctx.Wait();
        finished++;
      });
    }
  }
  EXPECT_EQ(started.load(), 5);
  EXPECT_EQ(finished.load(), 5);
}

TEST(TaskGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group;
  std::atomic<int> canceled{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([&](const Context& ctx) -> Error {
      ctx.Wait();
      canceled++;
      return ctx.Err();
    });
  }
  Error boom = Error::New("boom");
  group.Go([&](const Context&) { return boom; });
  Error err = group.Wait();
  EXPECT_TRUE(err.SameAs(boom)) << err.Text();
  EXPECT_EQ(canceled.load(), 3);
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroup, WaitCoversTasksStartedByTasksAndFollowsTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  std::atomic<int> ran{0};
  group.Go([&](const Context& ctx) {
    for (int i = 0; i < 3; ++i) {
      group.Go([&](const Context& inner) {
        inner.WaitFor(10ms);
        ran++;
      });
    }
    ctx.Wait();
    ran++;
  });
  cancel();
  EXPECT_TRUE(group.Wait().ok());
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(group.context().Err().Is(kErrCanceled));

  // Finished tasks are reaped as new ones start; the group stays usable.
  for (int i = 0; i < 20; ++i) group.Go([&](const Context&) { ran++; });
  EXPECT_TRUE(group.Wait().ok());
  EXPECT_EQ(ran.load(), 24);
}

// The failing task cancels the group from its own thread; a callback there that
// starts a task must not deadlock with another thread starting one meanwhile (which
// reaps finished threads).
TEST(TaskGroup, CancelCallbackMayStartTasksWhileOthersStartToo) {
  TaskGroup group;
  std::latch in_callback(1);
  std::atomic<int> ran{0};
  DoneRegistration reg = group.context().OnDone([&] {
    in_callback.count_down();
    std::this_thread::sleep_for(50ms);  // give the other Go time to look for threads to reap
    group.Go([&](const Context&) { ran++; });
  });
  group.Go([](const Context&) { return Error::New("boom"); });
  in_callback.wait();
  group.Go([&](const Context&) { ran++; });
  EXPECT_EQ(group.Wait().Text(), "boom");
  EXPECT_EQ(ran.load(), 2);
}

// A task that throws fails the group like one that returns an error: the others are
// canceled and the waiter gets the exception's text, whatever was thrown.
TEST(TaskGroup, AThrowingTaskFailsTheGroup) {
  struct Case {
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "task threw: disk on fire"},
      {[] { (void)std::vector<int>().at(3); }, "task threw: vector::_M_range_check"},
      {[] { throw 42; }, "task threw: unknown exception"},
  };
  for (const auto& c : cases) {
    TaskGroup group;
    std::atomic<bool> sibling_canceled{false};
    group.Go([&](const Context& ctx) {
      ctx.Wait();
      sibling_canceled = true;
    });
    group.Go([&](const Context&) -> Error {
      c.raise();
      return {};
    });
    Error err = group.Wait();
    EXPECT_TRUE(strings::HasPrefix(err.Text(), c.want)) << err.Text();
    EXPECT_TRUE(sibling_canceled.load());
  }
}

}  // namespace
}  // namespace kestrune
