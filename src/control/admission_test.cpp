/*
 * Checks the admission rule twice: as a pure function over a table of states, and through a
 * controller whose turns are held open by latches. Holding the first turn in its body makes the
 * running state last as long as a test needs; holding its turn-done event inside the sink does the
 * same for the finishing state. The tests then let go and count turn-done events to know that
 * every taken turn has ended.
 */
#include "control/admission.h"

#include <gtest/gtest.h>

#include "control/test_util.h"

namespace kestrune::control {
namespace {

using testing::Fixture;
using testing::Latch;

TEST(Admission, DecisionTable) {
  // Fields left out of a state keep their defaults, so {} is an idle controller. The rows with 31
  // and 32 parked turns sit on either side of the limit: 31 >= 32 is false and parks, 32 >= 32 is
  // true and refuses.
  struct Case {
    AdmissionState state;
    bool may_wait;
    bool immediate;
    int want;
  } cases[] = {
      {{}, false, false, kAccepted},
      {{}, false, true, kAccepted},
      {{.closed = true}, true, false, kClosed},
      {{.closed = true, .rewinding = true, .running = true}, true, false, kClosed},
      {{.rewinding = true}, true, false, kBlockedByRewind},
      {{.rewinding = true, .running = true}, false, false, kBlockedByRewind},
      {{.running = true}, false, false, kRunning},
      {{.running = true}, true, false, kQueued},
      {{.running = true, .parked = 31}, true, false, kQueued},
      {{.running = true, .parked = 32}, true, false, kQueueFull},
      {{.running = true, .parked = 32}, false, false, kRunning},
      {{.finishing = true}, false, false, kQueued},  // finishing parks whatever may-wait says
      {{.finishing = true}, true, false, kQueued},
      {{.finishing = true, .parked = 32}, false, false, kQueueFull},
      {{.finishing = true}, false, true, kRunning},  // must start at once: refused
      {{.running = true}, true, true, kRunning},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideAdmission(c.state, c.may_wait, c.immediate), c.want)
        << c.state.closed << c.state.rewinding << c.state.running << c.state.finishing << " parked "
        << c.state.parked << " wait " << c.may_wait << " immediate " << c.immediate;
  }
  EXPECT_FALSE(AdmissionError(kQueued));
  EXPECT_TRUE(AdmissionError(kRunning).Is(kErrTurnRunning));
  EXPECT_TRUE(AdmissionError(kQueueFull).Is(kErrQueueFull));
  // 9 is outside the enum, which has values 0 to 5, so the default branch answers.
  EXPECT_EQ(AdmissionError(9).Text(), "unknown turn admission result 9");
}

// The 33rd parked turn is refused; only an untracked one is told through a notice.
TEST(Admission, QueueOverflow) {
  Fixture f;
  Latch release;
  ASSERT_EQ(
      f.ctl->Turns().Admit([&](const Context&) { return release.Wait() ? Error{} : Error::New("stuck"); },
                           false, false, "first"),
      kAccepted);
  // None of these can start while the first body waits, so the count of parked turns reaches
  // exactly 32.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(
        f.ctl->Turns().Admit([](const Context&) { return Error{}; }, true, false, "q" + std::to_string(i)),
        kQueued);
  }
  EXPECT_EQ(f.ctl->Turns().Admit([](const Context&) { return Error{}; }, true, false, "tracked"), kQueueFull);
  EXPECT_TRUE(f.sink->of(event::Kind::kNotice).empty());
  // Spaces only make an untracked id, so this refusal, unlike the one before, is told by a notice.
  EXPECT_EQ(f.ctl->Turns().Admit([](const Context&) { return Error{}; }, true, false, "  "), kQueueFull);
  auto notices = f.sink->of(event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].level, event::Level::kWarn);
  EXPECT_EQ(notices[0].text,
            "input was not accepted: the pending turn queue is full — please resend after the current turn "
            "finishes");
  release.Open();
  // 33 is the held turn and the 32 parked ones; the two refused turns send no event.
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 33));
}

// Parked turns run in order, each under its own generation, each ended by its own
// turn-done event; a turn admitted while the previous one finishes is parked even
// without may-wait, and one that must start at once is refused then.
TEST(Admission, ParkedTurnsRunInOrder) {
  Fixture f;
  Latch release, in_delivery, leave_delivery;
  std::mutex mu;
  std::vector<std::pair<std::string, uint64_t>> ran;
  auto body = [&](std::string name) {
    return [&, name](const Context& ctx) {
      std::lock_guard lock(mu);
      ran.emplace_back(name + "/" + event::SubmissionIDFromContext(ctx),
                       f.ctl->RuntimeStatus().RunGeneration);
      return Error{};
    };
  };
  // Runs inside Emit, after the turn has ended and before its delivery has, so the controller
  // stays in the finishing state until leave_delivery opens.
  f.sink->on_emit = [&](const event::Event& e) {
    if (e.kind == event::Kind::kTurnDone && e.submission_id == "sub-0") {
      in_delivery.Open();
      leave_delivery.Wait();
    }
  };
  ASSERT_EQ(
      f.ctl->Turns().Admit([&](const Context&) { return release.Wait() ? Error{} : Error::New("stuck"); },
                           false, false, "sub-0"),
      kAccepted);
  EXPECT_EQ(f.ctl->Turns().Admit(body("X"), false, false, ""), kRunning);
  EXPECT_EQ(f.ctl->Turns().Admit(body("A"), true, false, "sub-A"), kQueued);
  EXPECT_EQ(f.ctl->Turns().Admit(body("B"), true, false, "sub-B"), kQueued);
  release.Open();
  ASSERT_TRUE(in_delivery.Wait());
  EXPECT_EQ(f.ctl->Turns().Admit(body("Y"), false, true, "sub-Y"), kRunning);
  // A finishing turn can no longer be cancelled, nor can generation 0.
  EXPECT_EQ(f.ctl->RuntimeStatus().RunGeneration, 1u);
  EXPECT_FALSE(f.ctl->Canceller()->CancelRun(1));
  EXPECT_FALSE(f.ctl->Canceller()->CancelRun(0));
  // Unlike X, C is taken without may-wait, because the turn is finishing rather than running.
  EXPECT_EQ(f.ctl->Turns().Admit(body("C"), false, false, "sub-C"), kQueued);
  leave_delivery.Open();
  ASSERT_TRUE(f.sink->WaitFor(event::Kind::kTurnDone, 4));
  auto done = f.sink->of(event::Kind::kTurnDone);
  std::vector<std::string> ids;
  for (const auto& e : done) {
    ids.push_back(e.submission_id);
    EXPECT_EQ(e.run_outcome, "completed");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sub-0", "sub-A", "sub-B", "sub-C"}));
  std::lock_guard lock(mu);
  // The held turn had generation 1. X and Y were refused and used no number, so A, B and C get 2,
  // 3 and 4.
  EXPECT_EQ(ran,
            (std::vector<std::pair<std::string, uint64_t>>{{"A/sub-A", 2}, {"B/sub-B", 3}, {"C/sub-C", 4}}));
}

}  // namespace
}  // namespace kestrune::control
