// One run moved by several processes at once over one store: one move lands, the
// others are refused, and the stored run is valid afterwards.
#include <gtest/gtest.h>

#include "fileutil/test_children.h"
#include "knowledge/compile/runs_test_world.h"
#include "knowledge/validation.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::RunWorld;
using testing::WorldMust;

// Each child opens the store for itself, so nothing but the files on disk can decide which move
// wins.
TEST(CompilationRunProcesses, ProcessesMovingOneRunLandOneMove) {
  RunWorld w;
  w.service().setClock(SystemClock());
  const CompilationInputManifest m = w.Manifest();
  const KnowledgeCompilationRun running = w.MoveTo(WorldMust(w.PrepareRun(m, w.Window(m))), "running");
  const uint64_t before = w.store().Status().sequence;
  const std::string state_dir = w.state_dir();
  // The repeated target makes two children compete for the same operation id, the others only for
  // the run's hash.
  const std::vector<std::string> targets = {"validating", "validating", "failed", "cancelled"};

  auto outcomes = fileutil::testing::RunChildren(static_cast<int>(targets.size()), [&](int index, int out) -> int {
    // A child answers only through its exit code and the line it reports; 2 and 3 tell a store
    // that did not open from a service that was not made.
    auto store = OpenForStateDir(state_dir);
    if (!store) return 2;
    auto service = NewService(std::move(*store), capture::testing::CaptureWorldHooks());
    if (!service) return 3;
    CompilationRunUpdate update;
    // Without an error code the move to "failed" would break the run's rules and be refused for a
    // reason other than the race.
    if (targets[index] == "failed") update.error_code = "provider_dispatch_failed";
    auto got = TransitionKnowledgeCompilationRun(Context::Background(), **service, running.id, "running",
                                                 targets[index], update);
    fileutil::testing::Report(out, got ? "ok " + got->state : got.error().Text());
    return 0;
  });

  // The world's store was opened before the children committed, so it is opened again to see their
  // work.
  w.ReopenWorld();
  const KnowledgeCompilationRun stored = w.StoredRun(running.id);
  EXPECT_FALSE(validateKnowledgeCompilationRun(stored));
  int landed = 0;
  // Counting starts after the commits that brought the run to "running", since those carry the
  // same reason.
  for (uint64_t seq = before + 1; seq <= w.store().Status().sequence; ++seq) {
    if (WorldMust(w.store().readManifest(seq)).manifest.reason == "advance knowledge compilation run") ++landed;
  }
  EXPECT_EQ(landed, 1);
  ASSERT_EQ(outcomes.size(), targets.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i].exited_zero()) << outcomes[i].status;
    ASSERT_EQ(outcomes[i].lines.size(), 1u);
    const std::string& line = outcomes[i].lines[0];
    // Both "validating" children may report ok when their requests came out identical, which is
    // why the commits are counted above and not these lines.
    if (line.starts_with("ok ")) {
      EXPECT_EQ(line, "ok " + stored.state);
      continue;
    }
    // A loser that read the run after the winner's commit meets the stored state.
    EXPECT_TRUE(line == Sprintf("knowledge compilation run transition %s -> %s is not allowed", stored.state,
                                targets[i]) ||
                line == "knowledge object precondition failed" ||
                line.ends_with("was already committed with a different manifest") ||
                line == "knowledge commit observation is stale")
        << i << ": " << line;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::compile
