// Knowledge sets across processes: a process killed with SIGKILL in the middle of
// evaluating leaves the set as its last commit, and the refresh a fresh process starts
// brings the continuous set up to date.
#include <gtest/gtest.h>

#include <random>

#include "fileutil/test_children.h"
#include "knowledge/govern/set_evaluation.h"
#include "knowledge/govern/sets_test_world.h"
#include "knowledge/policy.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::SearchWorld;
using testing::SetsWorld;

TEST(SetProcesses, AKilledEvaluationLeavesTheLastCommitAndAFreshProcessRefreshes) {
  SetsWorld w;
  w.AddSource("src-a");
  for (int i = 0; i < 700; ++i) w.AddItem("item-" + std::to_string(i), "Merlin", "merlin " + std::to_string(i), {"src-a"});
  w.Commit();
  const KnowledgeSet set = w.Save({.name = "merlins", .query = "merlin", .include = {"sighting"}, .continuous_sync = true});
  ASSERT_TRUE(w.Evaluate(set.id));
  const std::string dir = w.state_dir();
  std::mt19937 rng(160);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    w.AddItem("item-round-" + std::to_string(round), "Merlin", "merlin late", {"src-a"});
    w.Commit();
    ASSERT_FALSE(w.service().tasks().Wait());
    w.Close();
    fileutil::testing::ChildOutcome o = fileutil::testing::RunAndKillChild(
        [&](int, int out) -> int {
          SetsWorld child(dir);
          fileutil::testing::Report(out, "evaluating");
          for (;;) {
            (void)BeginKnowledgeSetEvaluation(Context::Background(), child.service(), set.id, false);
            (void)EvaluateKnowledgeSet(Context::Background(), child.service(), set.id);
          }
        },
        400000, rng);
    ASSERT_TRUE(o.killed() || o.exited_zero());
    w.Reopen();  // the fresh process: its service starts the refresh
    ASSERT_FALSE(w.service().tasks().Wait());
    EXPECT_EQ(w.Stored(set.id).evaluation_state, "complete");
    auto ready = ReadyKnowledgeSet(w.service(), set.id);
    ASSERT_TRUE(ready) << ready.error().Text();
    EXPECT_EQ(ready->materialized_object_ids.size(), 701u + round);
  }
}

}  // namespace
}  // namespace kestrune::knowledge::govern
