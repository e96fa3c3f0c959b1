/*
 * Checks all five names for each path in one table, so that a change to the shared helpers shows
 * up in every name it affects.
 */
#include "store/session_files.h"

#include <gtest/gtest.h>

namespace kestrune::store {
namespace {

TEST(SessionFiles, Table) {
  struct Case {
    std::string path;
    // The spaced row shows the two groups apart: "  /s/a.jsonl  " gives "/s/a.jobs", while the
    // goal name keeps both the spaces and ".jsonl", because the path does not end in ".jsonl". For
    // a blank path the first two are empty and the others are not.
    std::string jobs, cleanup, meta, goal, ckpt;
  } cases[] = {
      {"/s/2024-01-01-x.jsonl", "/s/2024-01-01-x.jobs", "/s/2024-01-01-x.cleanup-pending.json",
       "/s/2024-01-01-x.jsonl.meta", "/s/2024-01-01-x.goal-state.json", "/s/2024-01-01-x.ckpt"},
      {"  /s/a.jsonl  ", "/s/a.jobs", "/s/a.cleanup-pending.json", "  /s/a.jsonl  .meta",
       "  /s/a.jsonl  .goal-state.json", "  /s/a.jsonl  .ckpt"},
      {"/s/a.txt", "/s/a.txt.jobs", "/s/a.txt.cleanup-pending.json", "/s/a.txt.meta",
       "/s/a.txt.goal-state.json", "/s/a.txt.ckpt"},
      {"/s/a.jsonl.jsonl", "/s/a.jsonl.jobs", "/s/a.jsonl.cleanup-pending.json", "/s/a.jsonl.jsonl.meta",
       "/s/a.jsonl.goal-state.json", "/s/a.jsonl.ckpt"},
      {"", "", "", "", "", ""},
      {"   ", "", "", "   .meta", "   .goal-state.json", "   .ckpt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionJobsDir(c.path), c.jobs) << c.path;
    EXPECT_EQ(SessionCleanupPending(c.path), c.cleanup) << c.path;
    EXPECT_EQ(SessionMeta(c.path), c.meta) << c.path;
    EXPECT_EQ(SessionGoalState(c.path), c.goal) << c.path;
    EXPECT_EQ(SessionCheckpointDir(c.path), c.ckpt) << c.path;
  }
}

}  // namespace
}  // namespace kestrune::store
