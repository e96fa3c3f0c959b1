// Rewinds at the same time as turn checkpoints begin, the session is rebound and
// other rewinds run: each waits for the other rather than interleaving, so two
// rewinds never refuse each other as busy and every outcome is one a sequence of
// the same calls could have had. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "checkpoint/errors.h"
#include "control/binding_publication.h"
#include "control/rewind_plans.h"
#include "control/rewind_test_util.h"
#include "control/session_checkpoints.h"

namespace kestrune::control {
namespace {

using testing::RewindFixture;

TEST(RewindRace, TwoRewindsRunOneAfterTheOther) {
  RewindFixture c;
  std::atomic<int> refused{0};
  auto previews = [&] {
    for (int i = 0; i < 20; ++i) {
      if (!c.ctl().PreviewRewind(2, RewindScope::kBoth)) refused++;
    }
  };
  std::thread a(previews), b(previews);
  a.join();
  b.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_FALSE(c.ctl().Running());
}

TEST(RewindRace, RewindsRaceTurnBeginsAndRebinds) {
  RewindFixture c;
  std::atomic<int> unexpected{0};
  // Few enough turns that the journal keeps turn 0.
  std::thread begins([&] {
    for (int i = 0; i < 20; ++i) c.ctl().Checkpointing().Begin("racing");
  });
  std::thread rebinds([&] {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(c.ctl().Publication().Publish(nullptr, c.session_path, false));
  });
  for (int i = 0; i < 30; ++i) {
    auto plan = c.ctl().PreviewRewind(0, RewindScope::kCode);
    if (!plan) {
      unexpected++;
      continue;
    }
    Error err = c.ctl().ApplyRewind(plan->id, true).err;
    // A rebind makes the plan stale; a turn begin moves the binding it rests on.
    if (err && !err.Is(checkpoint::kErrRestorePlanStale)) unexpected++;
  }
  begins.join();
  rebinds.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_FALSE(c.ctl().Running());
  auto plan = c.ctl().PreviewRewind(0, RewindScope::kCode);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_FALSE(c.ctl().ApplyRewind(plan->id, true).err);
  EXPECT_EQ(c.File("a.txt"), testing::kAbsent);
}

}  // namespace
}  // namespace kestrune::control
