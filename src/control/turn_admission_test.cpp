// The turn admission alone: turns are claimed and run by the test itself, on threads
// of its own where a close must wait for them, with a clock it sets.
#include "control/turn_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "control/admission.h"
#include "event/sink.h"

namespace kestrune::control {
namespace {

// A body that records its name when it runs.
TurnBody Named(std::vector<std::string>& ran, std::string name) {
  return [&ran, name](const Context&) {
    ran.push_back(name);
    return Error{};
  };
}

// Runs a claimed turn to its end as the session does: body, end, autosave, delivery;
// then whatever the delivery claimed next.
void RunClaimed(TurnAdmission& a, std::optional<TurnAdmission::Claimed> claimed) {
  while (claimed) {
    (void)claimed->body(claimed->ctx);
    claimed->cancel();
    (void)a.End();
    a.AutosaveDone();
    claimed = a.EndDelivery();
  }
}

struct AdmissionClock {
  std::atomic<int64_t> now{1000};
  std::function<int64_t()> fn() {
    return [this] { return now.load(); };
  }
};

TEST(TurnAdmissionOwner, ParkedTurnsRunInOrderAndOnlyAfterTheRunningOneIsDelivered) {
  AdmissionClock clock;
  TurnAdmission a(clock.fn());
  std::vector<std::string> ran;
  auto first = a.Admit(Named(ran, "first"), false, false, " sub-1 ");
  ASSERT_EQ(first.result, kAccepted);
  ASSERT_TRUE(first.claimed.has_value());
  EXPECT_EQ(event::SubmissionIDFromContext(first.claimed->ctx), " sub-1 ");
  auto status = a.Current();
  EXPECT_TRUE(status.busy);
  EXPECT_EQ(status.submission_id, "sub-1");
  EXPECT_EQ(status.generation, 1u);
  EXPECT_EQ(status.started_at, 1000);

  EXPECT_EQ(a.Admit(Named(ran, "refused"), false, false, "").result, kRunning);
  EXPECT_EQ(a.Admit(Named(ran, "now"), true, true, "").result, kRunning);
  for (const char* name : {"second", "third", "dropped", "fourth"}) {
    auto parked = a.Admit(Named(ran, name), true, false, name);
    EXPECT_EQ(parked.result, kQueued);
    EXPECT_FALSE(parked.claimed.has_value());
  }
  EXPECT_EQ(a.Drop({"dropped", "never-parked", ""}), 1u);
  EXPECT_FALSE(a.StartParked().has_value());  // one runs

  // Its body returned: still finishing, so a new turn parks even if it may not wait.
  (void)first.claimed->body(first.claimed->ctx);
  EXPECT_FALSE(a.End());
  a.AutosaveDone();
  EXPECT_FALSE(a.BodyRunning());
  EXPECT_TRUE(a.Busy());
  EXPECT_EQ(a.Admit(Named(ran, "fifth"), false, false, "fifth").result, kQueued);
  EXPECT_EQ(a.Admit(Named(ran, "at-once"), false, true, "").result, kRunning);

  clock.now = 2000;
  auto next = a.EndDelivery();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(a.Current().submission_id, "second");
  EXPECT_EQ(a.Current().generation, 2u);
  EXPECT_EQ(a.Current().started_at, 2000);
  RunClaimed(a, std::move(next));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
  auto idle = a.Current();
  EXPECT_FALSE(idle.busy);
  EXPECT_EQ(idle.generation, 0u);
  EXPECT_EQ(idle.submission_id, "");
  EXPECT_EQ(idle.started_at, 0);
}

TEST(TurnAdmissionOwner, TheQueueHoldsAtMostItsLimit) {
  TurnAdmission a([] { return int64_t{0}; });
  std::vector<std::string> ran;
  auto first = a.Admit(Named(ran, "first"), false, false, "");
  for (size_t i = 0; i < kMaxParkedTurns; ++i) EXPECT_EQ(a.Admit(Named(ran, "q"), true, false, "").result, kQueued);
  EXPECT_EQ(a.Admit(Named(ran, "over"), true, false, "").result, kQueueFull);
  RunClaimed(a, std::move(first.claimed));
  EXPECT_EQ(ran.size(), kMaxParkedTurns + 1);
}

// A cancel reaches only the turn of the generation the caller saw, and a finishing
// turn's cancel stays asked for until the next one begins.
TEST(TurnAdmissionOwner, ACancelNamesItsRun) {
  TurnAdmission a([] { return int64_t{0}; });
  EXPECT_FALSE(a.Cancel());
  EXPECT_FALSE(a.CancelRun(0));
  std::vector<std::string> ran;
  auto one = a.Admit(Named(ran, "one"), false, false, "");
  const uint64_t gen = a.Current().generation;
  EXPECT_FALSE(a.CancelRun(gen + 1));
  EXPECT_FALSE(a.CancelRequested());
  CancelFunc cancel = a.CancelRun(gen);
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(a.CancelRequested());
  cancel();
  EXPECT_TRUE(one.claimed->ctx.Done());
  EXPECT_TRUE(a.End());  // the cancel was asked for
  EXPECT_FALSE(a.CancelRequested());
  a.AutosaveDone();
  EXPECT_FALSE(a.EndDelivery().has_value());
  EXPECT_FALSE(a.CancelRun(gen));
}

TEST(TurnAdmissionOwner, ARewindAndASynchronousTurnKeepEachOtherOut) {
  TurnAdmission a([] { return int64_t{0}; });
  std::vector<std::string> ran;
  EXPECT_EQ(a.BeginRewind(), TurnAdmission::Rewind::kBegun);
  EXPECT_TRUE(a.Rewinding());
  EXPECT_EQ(a.BeginRewind(), TurnAdmission::Rewind::kBusy);
  EXPECT_EQ(a.Admit(Named(ran, "x"), true, false, "").result, kBlockedByRewind);
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(a.BeginSync(cancel));
  a.EndRewind();

  ASSERT_TRUE(a.BeginSync(cancel));
  EXPECT_TRUE(a.BodyRunning());
  EXPECT_TRUE(a.RunningNotFinishing());
  EXPECT_EQ(a.BeginRewind(), TurnAdmission::Rewind::kBusy);
  EXPECT_EQ(a.Admit(Named(ran, "parked"), true, false, "").result, kQueued);
  EXPECT_EQ(a.Current().generation, 1u);
  a.EndSync();
  EXPECT_TRUE(ctx.Done());  // the synchronous turn's cancel is called at its end
  EXPECT_FALSE(a.Busy());
  // The synchronous turn starts nothing parked: its caller does.
  EXPECT_TRUE(ran.empty());
  auto parked = a.StartParked();
  ASSERT_TRUE(parked.has_value());
  RunClaimed(a, std::move(parked));
  EXPECT_EQ(ran, std::vector<std::string>{"parked"});
}

// A close drops what is parked, hands back the running turn's cancel and waits for
// the running turn and its autosave task, which end on other threads.
TEST(TurnAdmissionOwner, ACloseWaitsForWhatRunsAndAdmitsNothingAfter) {
  TurnAdmission a([] { return int64_t{0}; });
  std::vector<std::string> ran;
  auto running = a.Admit(Named(ran, "running"), false, false, "");
  ASSERT_TRUE(running.claimed.has_value());
  EXPECT_EQ(a.Admit(Named(ran, "parked"), true, false, "").result, kQueued);
  CancelFunc cancel = a.Close();
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(a.CancelRequested());
  EXPECT_EQ(a.Admit(Named(ran, "late"), true, false, "").result, kClosed);
  EXPECT_EQ(a.BeginRewind(), TurnAdmission::Rewind::kClosed);

  std::promise<void> body_may_end;
  std::thread turn([&, ctx = running.claimed->ctx] {
    ctx.Wait();  // until the close's cancel reaches it
    body_may_end.get_future().wait();
    (void)a.End();
  });
  std::thread autosave([&] {
    running.claimed->ctx.Wait();
    a.AutosaveDone();
  });
  std::atomic<bool> idle{false};
  std::thread closer([&] {
    a.WaitIdle();
    idle = true;
  });
  cancel();
  EXPECT_FALSE(idle.load());
  body_may_end.set_value();
  closer.join();
  turn.join();
  autosave.join();
  EXPECT_TRUE(idle.load());
  EXPECT_FALSE(a.EndDelivery().has_value());  // the parked turn was dropped
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace kestrune::control
