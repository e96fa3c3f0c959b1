// A rewind of code and conversation in a child process that is killed at each file
// operation in turn (journal, workspace and transcript alike); the session and the
// journal are then opened again as a restart would. The workspace must hold all of
// the old files or all of the new, and the transcript and the journal must agree
// unless an intent is left that blocks the journal until it is decided.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "agent/store/session_store.h"
#include "base/context.h"
#include "base/env.h"
#include "base/test_wait.h"
#include "control/binding_publication.h"
#include "control/rewind_plans.h"
#include "control/rewind_test_util.h"
#include "control/session_checkpoints.h"
#include "mutation/lease.h"
#include "proc/command.h"

namespace kestrune::control {
namespace {

using testing::kAbsent;
using testing::RewindFixture;

constexpr std::string_view kDirVar = "KESTRUNE_REWIND_CRASH_DIR";
constexpr std::string_view kAtVar = "KESTRUNE_REWIND_CRASH_AT";
constexpr std::string_view kSessionName = "20260101-000000.000000000-a.jsonl";

// fn, except that the call numbered at (counted across every wrapped operation)
// kills the process before it acts.
template <class Fn>
Fn KilledAt(Fn fn, std::shared_ptr<int> calls, int at) {
  return [fn, calls, at](auto&&... args) {
    if ((*calls)++ == at) ::kill(::getpid(), SIGKILL);
    return fn(std::forward<decltype(args)>(args)...);
  };
}

// stage, whose syncs and commits are killed at as above.
template <class Stage>
Stage StepsKilledAt(Stage stage, std::shared_ptr<int> calls, int at) {
  return [stage, calls, at](auto&&... args) -> Result<checkpoint::StagedWrite> {
    auto staged = stage(std::forward<decltype(args)>(args)...);
    if (!staged) return staged;
    return checkpoint::StagedWrite{KilledAt(std::move(staged->sync), calls, at),
                                   KilledAt(std::move(staged->commit), calls, at)};
  };
}

checkpoint::PersistenceOps KillingOps(const std::shared_ptr<int>& calls, int at) {
  checkpoint::PersistenceOps ops = checkpoint::testing::FastOps();
  ops.remove = KilledAt(ops.remove, calls, at);
  ops.write_file_strict = KilledAt(ops.write_file_strict, calls, at);
  ops.write_file_strict_state = KilledAt(ops.write_file_strict_state, calls, at);
  ops.stage_copy = KilledAt(StepsKilledAt(ops.stage_copy, calls, at), calls, at);
  ops.append_synced = KilledAt(ops.append_synced, calls, at);
  ops.rename_durable = KilledAt(ops.rename_durable, calls, at);
  ops.remove_durable = KilledAt(ops.remove_durable, calls, at);
  ops.sync_dir = KilledAt(ops.sync_dir, calls, at);
  ops.restore_write = KilledAt(ops.restore_write, calls, at);
  ops.restore_stage = KilledAt(StepsKilledAt(ops.restore_stage, calls, at), calls, at);
  ops.restore_sync_dir = KilledAt(ops.restore_sync_dir, calls, at);
  ops.restore_remove = KilledAt(ops.restore_remove, calls, at);
  return ops;
}

// Run only as the child of the test below, in the directory it prepared.
TEST(RewindCrash, Child) {
  auto dir = Getenv(kDirVar);
  auto at = Getenv(kAtVar);
  if (!dir || !at) GTEST_SKIP() << "the child of RewindCrash.KilledAtEveryFileOperation";
  std::string path = *dir + "/" + std::string(kSessionName);
  ControllerOptions opts;
  opts.WorkspaceRoot = *dir + "/ws";
  opts.SessionPath = path;
  testing::Fixture f(std::move(opts));
  auto loaded = agent::LoadSession(path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_FALSE(f.ctl->Publication().Publish(*loaded, path, true));

  auto calls = std::make_shared<int>(0);
  int n = std::stoi(*at);
  f.ctl->Checkpointing().Manager()->restoreBinding().store->SetPersistenceOpsForTest(KillingOps(calls, n));
  (*loaded)->setWriteMessages(
      KilledAt(agent::WriteMessagesFunc(agent::writeSessionMessagesStrict), calls, n));
  (*loaded)->setRecordRevision(
      KilledAt(agent::RecordRevisionFunc([](const std::string& p, std::string_view digest, int64_t base) {
                 return agent::recordSessionContentRevision(p, base, digest);
               }),
               calls, n));
  auto plan = f.ctl->PreviewRewind(1, RewindScope::kBoth);
  ASSERT_TRUE(plan) << plan.error().Text();
  RewindResult applied = f.ctl->ApplyRewind(plan->id, false);
  ASSERT_FALSE(applied.err) << applied.err.Text();
}

// What the child left, once opened again.
void CheckAfterRestart(const RewindFixture& c, int at) {
  SCOPED_TRACE("killed at operation " + std::to_string(at));
  auto store = checkpoint::Store::NewWithTranscriptAndLease(
      c.journalDir(), c.ws, c.session_path, mutation::NewLease(), {checkpoint::testing::FastOps()});
  std::vector<std::string> files{c.File("a.txt"), c.File("b.txt"), c.File("c.txt")};
  const std::vector<std::string> before{"a1", "b1", "c2"},
      after{"a0", std::string(kAbsent), std::string(kAbsent)};
  EXPECT_TRUE(files == before || files == after) << files[0] << " " << files[1] << " " << files[2];
  for (const std::string& name : fileutil::testing::ListNames(c.ws)) {
    EXPECT_TRUE(name == "a.txt" || name == "b.txt" || name == "c.txt") << "left in the workspace: " << name;
  }

  auto loaded = agent::LoadSession(c.session_path);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  size_t messages = (*loaded)->StateVersion().messages;
  std::vector<int64_t> turns;
  for (const auto& meta : store->List()) turns.push_back(meta.turn);
  if (Error blocked = store->MutationError()) {
    EXPECT_FALSE(c.Intents().empty()) << "blocked without an intent to decide: " << blocked.Text();
    return;
  }
  bool old_side = messages == 7 && turns == std::vector<int64_t>{0, 1, 2};
  bool new_side = messages == 3 && turns == std::vector<int64_t>{0};
  EXPECT_TRUE(old_side || new_side) << messages << " messages, " << turns.size() << " turns";
  EXPECT_TRUE(c.Intents().empty());
}

TEST(RewindCrash, KilledAtEveryFileOperation) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  bool finished = false;
  int at = 0;
  for (; at < 400 && !finished; ++at) {
    RewindFixture c;
    c.f.reset();  // the child is the only writer now
    auto [ctx, cancel] = WithTimeout(Context::Background(), kTestEventWait);
    proc::Command child(ctx, self, {"--gtest_filter=RewindCrash.Child"});
    // The child runs its one test whatever shard this run is: sharded, it could be given none.
    child.env = EnvBuilder::FromCurrent()
                    .Set(kDirVar, c.tmp.path())
                    .Set(kAtVar, std::to_string(at))
                    .Unset("GTEST_TOTAL_SHARDS")
                    .Unset("GTEST_SHARD_INDEX")
                    .Unset("GTEST_SHARD_STATUS_FILE")
                    .Entries();
    auto out = child.CombinedOutput();
    cancel();
    auto state = child.State();
    ASSERT_TRUE(state.has_value()) << out.err.Text();
    finished = state->signal != SIGKILL;
    ASSERT_TRUE(!finished || state->Success()) << state->String() << "\n" << out.output;
    CheckAfterRestart(c, at);
  }
  EXPECT_TRUE(finished) << "the apply never completed";
  EXPECT_GT(at, 10) << "too few file operations were seen to be killed at";
}

}  // namespace
}  // namespace kestrune::control
