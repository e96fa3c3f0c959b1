#include "base/task_group.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <stdexcept>
#include <system_error>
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

// A thread the system will not start: the start throws, and the group is as it was,
// its running tasks waited for, a later start served. Run in a child that is not root
// (root is exempt from the process limit), with the limit of its user's processes met.
TEST(TaskGroup, AThreadTheSystemWillNotStartLeavesTheGroupAsItWas) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(10);
    rlimit was{};
    if (getrlimit(RLIMIT_NPROC, &was) != 0) _exit(11);
    {
      TaskGroup group;
      std::atomic<bool> ran_before{false}, ran_after{false};
      group.Go([&](const Context& ctx) {
        ctx.Wait();
        ran_before = true;
      });
      rlimit met = was;
      met.rlim_cur = 1;
      if (setrlimit(RLIMIT_NPROC, &met) != 0) _exit(12);
      int refused = 0;
      for (int i = 0; i < 3; ++i) {
        try {
          group.Go([](const Context&) { std::fprintf(stderr, "a task ran over the limit\n"); });
        } catch (const std::system_error& e) {
          if (e.code() == std::errc::resource_unavailable_try_again) ++refused;
        }
      }
      if (refused != 3) _exit(13);
      if (setrlimit(RLIMIT_NPROC, &was) != 0) _exit(14);
      group.Go([&](const Context&) { ran_after = true; });
      group.Cancel();
      if (group.Wait()) _exit(15);
      if (!ran_before || !ran_after) _exit(16);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10-12: the child could not set itself up; 13: a start over the limit did "
         "not throw; 14-16: the group did not go on as before";
}

}  // namespace
}  // namespace kestrune
