#include "base/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/test_wait.h"

namespace kestrune {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
// Every wait here is for an event that has to come; only one that never comes reaches this.
constexpr auto kBound = kTestEventWait;

struct Fired {
  std::mutex mu;
  std::vector<std::string> names;
  std::function<void()> Add(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      names.push_back(name);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return names;
  }
};

// Timers run in the order of their deadlines once the clock passes them, and not
// before; a cancelled one never runs.
TEST(TimerQueue, RunsDueTimersInDeadlineOrderAndNeverACancelledOne) {
  FakeClock clock;
  TimerQueue timers(clock);
  Fired fired;
  timers.After(seconds(3), fired.Add("c"));
  timers.After(seconds(1), fired.Add("a"));
  TimerQueue::Handle b = timers.After(seconds(2), fired.Add("b"));
  TimerQueue::Handle gone = timers.After(seconds(2), fired.Add("gone"));
  EXPECT_TRUE(timers.Cancel(gone));
  EXPECT_FALSE(timers.Cancel(gone));
  timers.Settle();
  EXPECT_TRUE(fired.Get().empty());
  clock.Advance(milliseconds(999));
  timers.Settle();
  EXPECT_TRUE(fired.Get().empty());
  clock.Advance(milliseconds(1001));
  timers.Settle();
  EXPECT_EQ(fired.Get(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(timers.Cancel(b));  // ran already
  EXPECT_EQ(timers.Pending(), 1u);
  clock.Advance(seconds(5));
  timers.Settle();
  EXPECT_EQ(fired.Get(), (std::vector<std::string>{"a", "b", "c"}));
}

// A timer may set the next one from its own thread; Settle waits for a chain that is
// already due, and WaitPending sees a timer set by another thread.
TEST(TimerQueue, ATimerSetsTheNextAndSettleWaitsForTheDueChain) {
  FakeClock clock;
  TimerQueue timers(clock);
  std::atomic<int> runs{0};
  std::function<void()> again = [&] {
    if (++runs < 5) timers.After(milliseconds(0), again);
  };
  timers.After(seconds(1), again);
  clock.Advance(seconds(1));
  timers.Settle();
  EXPECT_EQ(runs.load(), 5);
  std::thread other([&] { timers.After(seconds(10), [] {}); });
  EXPECT_TRUE(timers.WaitPending(1, kBound));
  other.join();
}

// The system clock's timers fire without being settled; a queue destroyed with timers
// pending runs none of them.
TEST(TimerQueue, TheSystemClockFiresAndTheEndDropsWhatIsPending) {
  std::atomic<bool> late{false};
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  {
    TimerQueue timers;
    timers.After(milliseconds(1), [&] {
      std::lock_guard lock(mu);
      fired = true;
      cv.notify_all();
    });
    timers.After(std::chrono::hours(1), [&] { late = true; });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return fired; })) << "awaited the 1 ms timer";
  }
  EXPECT_FALSE(late.load());
}

// The owner of a queue may go with the last reference one of its timers held, within
// the timer or as the timer's captures go after it: the queue then ends on its own
// thread, drops what is pending, and lets that timer finish.
TEST(TimerQueue, ATimerHoldingTheLastOfTheQueuesOwnerEndsTheQueue) {
  // Told once the queue has ended, by the member that goes after it.
  struct Told {
    std::promise<void>* ended;
    ~Told() { ended->set_value(); }
  };
  struct Owner {
    explicit Owner(std::promise<void>* ended) : told{ended} {}
    Told told;
    TimerQueue timers;
  };
  for (bool within : {true, false}) {
    SCOPED_TRACE(within ? "dropped within the timer" : "dropped with the timer's captures");
    std::promise<void> ended, dropped, finished;
    std::atomic<bool> late{false};
    auto owner = std::make_shared<Owner>(&ended);
    owner->timers.After(std::chrono::hours(1), [&] { late = true; });
    std::shared_future<void> main_dropped = dropped.get_future().share();
    owner->timers.After(milliseconds(0), [held = owner, within, main_dropped, &finished]() mutable {
      main_dropped.wait();
      if (within) held.reset();
      finished.set_value();  // the rest of a timer that ended its queue runs
    });
    owner.reset();
    dropped.set_value();
    ASSERT_EQ(ended.get_future().wait_for(kBound), std::future_status::ready) << "awaited the queue's end";
    ASSERT_EQ(finished.get_future().wait_for(kBound), std::future_status::ready) << "awaited the timer's end";
    EXPECT_FALSE(late.load());
  }
}

}  // namespace
}  // namespace kestrune
