// One run moved from several threads at once, to the same target and to others,
// while captures commit: exactly one move lands and the stored run stays valid.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "knowledge/compile/runs_test_world.h"
#include "knowledge/validation.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::RunWorld;
using testing::WorldMust;

// Whether text is one of the refusals a losing move to target may meet: the stored
// state (the winner's) for a loser that read after the winning commit, the run's
// hash precondition, or the operation id the winner took with other times.
bool RunRaceLost(const std::string& text, const std::string& stored_state, const std::string& target) {
  return text == Sprintf("knowledge compilation run transition %s -> %s is not allowed", stored_state, target) ||
         text == "knowledge object precondition failed" ||
         (text.starts_with("knowledge operation op-") && text.ends_with(" was already committed with a different manifest"));
}

TEST(CompilationRunRace, ThreadsMovingOneRunLandExactlyOneMove) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    RunWorld w;
    // Captures stamp with the system clock; the runs must share it.
    w.service().setClock(SystemClock());
    const CompilationInputManifest m = w.Manifest();
    const KnowledgeCompilationRun running = w.MoveTo(WorldMust(w.PrepareRun(m, w.Window(m))), "running");
    const uint64_t before = w.store().Status().sequence;

    const std::vector<std::string> targets = {"validating", "validating", "validating", "failed",
                                              "failed",     "cancelled",  "validating", "cancelled"};
    std::atomic<int> ready{0};
    std::vector<std::string> outcomes(targets.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < targets.size(); ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(targets.size()) + 2) std::this_thread::yield();
        CompilationRunUpdate update;
        if (targets[i] == "failed") update.error_code = "provider_dispatch_failed";
        auto got = TransitionKnowledgeCompilationRun(w.ctx(), w.service(), running.id, "running", targets[i], update);
        outcomes[i] = got ? "ok " + got->state : got.error().Text();
      });
    }
    for (int c = 0; c < 2; ++c) {
      threads.emplace_back([&, c] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(targets.size()) + 2) std::this_thread::yield();
        auto got = w.Capture(capture::testing::FileRequest(Sprintf("Concurrent capture %d of round %d.", c, round),
                                                           Sprintf("Race %d", c)));
        EXPECT_TRUE(got.has_value()) << got.error().Text();
      });
    }
    for (std::thread& t : threads) t.join();

    const KnowledgeCompilationRun stored = w.StoredRun(running.id);
    EXPECT_FALSE(validateKnowledgeCompilationRun(stored));
    ASSERT_NE(stored.state, "running");
    int landed_commits = 0;
    for (uint64_t seq = before + 1; seq <= w.store().Status().sequence; ++seq) {
      auto commit = WorldMust(w.store().readManifest(seq));
      if (commit.manifest.reason == "advance knowledge compilation run") ++landed_commits;
    }
    EXPECT_EQ(landed_commits, 1);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].starts_with("ok ")) {
        // A second thread whose request came out identical is answered with the one commit.
        EXPECT_EQ(outcomes[i], "ok " + stored.state) << i;
        EXPECT_EQ(targets[i], stored.state) << i;
      } else {
        EXPECT_TRUE(RunRaceLost(outcomes[i], stored.state, targets[i])) << i << ": " << outcomes[i];
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::knowledge::compile
