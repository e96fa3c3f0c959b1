// Goal mode while its loop runs: the desktop's queries, strictness changes and manual
// evidence arrive from another task as continuation turns evaluate, write the state
// file and keep the research task. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/goal_test_util.h"

namespace kestrune::control::testing {
namespace {

TEST(GoalRace, QueriesWhileTheLoopRunsToItsLimit) {
  GoalFixture f({Said("still going\n[goal:continue]")});
  f.ctl->SetGoalWithResearchMode("investigate the slow start", GoalResearchMode::kResearch);
  std::atomic<bool> done{false};
  std::thread desk([&] {
    for (int i = 0; !done.load(); i++) {
      (void)f.ctl->goalMode().Snapshot();
      (void)f.ctl->GoalStatus();
      (void)f.ctl->Goal();
      (void)f.ctl->AutoResearchSummary();
      (void)f.ctl->AutoResearchFindings(3);
      (void)f.ctl->RecordAutoResearchEvidence("verification",
                                              {"", "", "note " + std::to_string(i), "", "", {}, false});
      f.ctl->GoalStrict(i % 2 == 0);
    }
  });
  Error err = f.ctl->RunTurn(Context::Background(), "start");
  done = true;
  desk.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(f.server.count(), static_cast<size_t>(kMaxGoalTurns));
  EXPECT_EQ(f.ctl->GoalStatus(), "blocked");
  EXPECT_EQ(f.ctl->goalMode().Snapshot().block, "goal continuation limit reached");
  EXPECT_NE(f.State().find(R"("status":"blocked")"), std::string::npos) << f.State();
}

}  // namespace
}  // namespace kestrune::control::testing
