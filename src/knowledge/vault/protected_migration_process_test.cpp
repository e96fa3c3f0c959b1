// The migration across processes: a run killed with SIGKILL at any moment leaves
// either the store as it was or a cutover that the next call finishes, and two
// processes migrating one store at once land one cutover between them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/format.h"
#include "fileutil/root_strict.h"
#include "fileutil/sibling.h"
#include "fileutil/test_children.h"
#include "knowledge/capture/redaction.h"
#include "knowledge/vault/file_step_kill_test_util.h"
#include "knowledge/vault/protected_migration_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::Report;
using testing::kLeakySecrets;
using testing::LeakyWorld;
using testing::MigrationWorld;

// A child's own service and vault over the world's state directory, as another
// process of the program opens them.
struct childWorld {
  std::unique_ptr<Service> service;
  std::shared_ptr<ProtectedVault> vault;
};
childWorld OpenChild(const std::string& state_dir, const std::string& vault_dir,
                     ProtectedVaultOptions options = {}) {
  childWorld c;
  auto service = assembly::OpenService(state_dir);
  if (!service) _exit(2);
  c.service = std::move(*service);
  StaticMasterKeyProvider key(vault::testing::VaultKey());
  auto vault = openProtectedVaultObserved(vault_dir, &key, std::move(options));
  if (!vault) _exit(3);
  c.vault = std::move(*vault);
  c.service->AttachProtectedVault(c.vault);
  return c;
}
childWorld OpenChild(const MigrationWorld& w, ProtectedVaultOptions options = {}) {
  return OpenChild(w.state_dir(), w.VaultDir(), std::move(options));
}

Error MigrateIn(childWorld& c, const std::string& op, ProtectedMigrationResult* r) {
  return MigrateProtectedCanonical(Context::Background(), *c.service, {.operation_id = op},
                                   knowledge::testing::TrustedSaveAccess(), r);
}

size_t ShadowCount(const MigrationWorld& w) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(w.root()))
    n += entry.path().filename().string().starts_with(".protected-migration-shadow-") ? 1 : 0;
  return n;
}

// After a child died somewhere in a run: the store is either untouched or carries the
// cutover, and in both cases the same operation id then ends "complete" with every
// placeholder naming an item that holds exactly the value it replaced.
void ExpectRecoverable(MigrationWorld& w, uint64_t sequence_before) {
  w.Reopen();
  MigrationJournal journal;
  const bool cut =
      w.store().Get("migration_journal", protectedMigrationJournalID("op-crash"), &journal).has_value();
  if (!cut) {
    EXPECT_EQ(w.store().Status().sequence, sequence_before) << "the store changed without a cutover";
    EXPECT_NE(w.FileHolding(testing::kMigKey), "");
  } else {
    EXPECT_TRUE(journal.phase == "cutover" || journal.phase == "complete") << journal.phase;
  }
  auto run = w.Migrate("op-crash");
  ASSERT_FALSE(run.err) << run.err.Text();
  ASSERT_EQ(run.result.status, "complete");
  EXPECT_EQ(w.FileHoldingAnyMarker(kLeakySecrets), "");
  std::set<std::string> secrets(kLeakySecrets.begin(), kLeakySecrets.end());
  for (const std::string& id : run.result.protected_item_ids) {
    EXPECT_TRUE(secrets.contains(w.Reveal(id))) << id;
    EXPECT_NE(w.FileHolding(capture::protectedCapturePlaceholder(id)), "") << id;
  }
  EXPECT_EQ(ShadowCount(w), 0u) << "a shadow directory outlived the next run";
}

TEST(ProtectedMigrationCrash, AKilledRunIsRecoverableAtAnyMoment) {
  std::mt19937 rng(30112);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    MigrationWorld w;
    w.Commit(LeakyWorld());
    const uint64_t before = w.store().Status().sequence;
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          childWorld c = OpenChild(w);
          Report(out, "started");
          ProtectedMigrationResult r;
          Error err = MigrateIn(c, "op-crash", &r);
          Report(out, r.status);
          return err ? 1 : 0;
        },
        1'500'000, rng);
    ASSERT_FALSE(outcome.lines.empty()) << "the child never started";
    ExpectRecoverable(w, before);
  }
}

// The same, dying before each file step of a whole run in turn (every write, sync,
// rename, link, unlink and directory made or removed by the store, the vault, their
// atomic writes, the rehearsal's throwaway store and vault, and the run itself) until
// a run finishes before the step it was to die at. Each case starts from a copy of one
// prepared store, which holds only the objects that carry a secret, made where the
// case's number names it. The runs are forked from a server made before the loop:
// forks of the test process, which the sanitizer grows case by case, and the copies
// on write after them took a fifth of the loop's CPU.
TEST(ProtectedMigrationCrash, AKillAtEveryFileStepIsRecoverable) {
  testing::SkipFileSyncs(true);
  struct syncsBack {
    ~syncsBack() { testing::SkipFileSyncs(false); }
  } syncs_back;
  MigrationWorld prepared;
  auto world = LeakyWorld();
  world.kept_types = {"source", "snapshot", "evidence_span", "wiki_page", "wiki_revision"};
  prepared.Commit(world);
  const uint64_t before = prepared.store().Status().sequence;
  prepared.Close();
  // One whole run before the server is made: its children then start with the
  // sanitizer's records of a run's allocations in place, as children of the test
  // process did, instead of each making them anew.
  {
    MigrationWorld warm(prepared.state_dir());
    ASSERT_FALSE(warm.Migrate("op-warm").err);
  }
  fileutil::testing::TempDir cases;
  const auto case_dir = [&cases](long n) { return cases.Join(std::to_string(n)); };
  fileutil::testing::ForkServer runs([&](long n, int out) {
    const std::string dir = case_dir(n);
    childWorld c = OpenChild(dir, dir + "/knowledge/protected-v1");
    ProtectedMigrationResult r;
    testing::StartFileStepCount(n);
    Error err = MigrateIn(c, "op-crash", &r);
    const int64_t steps = testing::StopFileStepCount();
    Report(out, Sprintf("%d %s", steps, r.status));
    return err ? 1 : 0;
  });
  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE(Sprintf("killed before file step %d", n));
    MigrationWorld w(prepared.state_dir(), case_dir(n));
    ASSERT_EQ(w.VaultDir(), case_dir(n) + "/knowledge/protected-v1");
    auto outcome = fileutil::testing::RunChild(runs, n);
    ExpectRecoverable(w, before);
    if (HasFailure()) return;
    if (outcome.killed()) continue;
    // This run made fewer steps than n: each one of them has been a place of death.
    ASSERT_TRUE(outcome.exited_zero());
    ASSERT_EQ(outcome.lines.size(), 1u);
    EXPECT_TRUE(outcome.lines[0].ends_with(" complete")) << outcome.lines[0];
    EXPECT_LT(std::stoll(outcome.lines[0]), n) << outcome.lines[0];
    break;
  }
  EXPECT_GT(n, 100) << "the file steps were not counted";
  RecordProperty("file_steps", std::to_string(n - 1));
}

TEST(ProtectedMigrationProcesses, TwoRunsLandOneCutover) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  const std::string barrier = w.state_dir() + "/barrier";
  std::filesystem::create_directories(barrier);
  auto outcomes = fileutil::testing::RunChildren(2, [&](int index, int out) {
    childWorld c = OpenChild(w);
    // Both reach the cutover before either commits it.
    testing::StepHook hook([&](std::string_view step) -> Error {
      if (step != "before_cutover") return {};
      fileutil::testing::WriteFileOrDie(barrier + "/" + std::to_string(index), "ready", 0600);
      const std::string other = barrier + "/" + std::to_string(1 - index);
      while (!std::filesystem::exists(other)) usleep(1000);
      return {};
    });
    ProtectedMigrationResult r;
    Error err = MigrateIn(c, "op-proc-" + std::to_string(index), &r);
    Report(out, err.Is(kErrProtectedMigrationCutover) ? "cutover failed" : r.status);
    return 0;
  });
  std::vector<std::string> got;
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.exited_zero());
    ASSERT_EQ(o.lines.size(), 1u);
    got.push_back(o.lines[0]);
  }
  const int winner = got[0] == "complete" ? 0 : 1;
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, (std::vector<std::string>{"complete", "cutover failed"}));
  EXPECT_EQ(w.Items().size(), 4u) << "the losing run's batch stayed in the vault";
  w.Reopen();
  auto won = w.Migrate("op-proc-" + std::to_string(winner));
  ASSERT_FALSE(won.err) << won.err.Text();
  EXPECT_EQ(won.result.status, "complete");
  auto lost = w.Migrate("op-proc-" + std::to_string(1 - winner));
  ASSERT_FALSE(lost.err) << lost.err.Text();
  EXPECT_EQ(lost.result.status, "no_changes");
  EXPECT_EQ(w.FileHoldingAnyMarker(kLeakySecrets), "");
}

// A shadow directory whose lock another process holds is a live rehearsal: a run in
// this process passes it over, and the one it leaves behind for a dead run goes.
TEST(ProtectedMigrationProcesses, AnotherProcessesLiveShadowStays) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  const std::string live = w.root() + "/.protected-migration-shadow-live";
  const std::string locked = w.state_dir() + "/locked", done = w.state_dir() + "/done";
  auto outcomes = fileutil::testing::RunChildren(2, [&](int index, int out) {
    const auto wait_for = [](const std::string& path) {
      while (!std::filesystem::exists(path)) usleep(1000);
    };
    if (index == 0) {
      std::filesystem::create_directories(live);
      auto lock = fileutil::TryLockFile(live + "/shadow.lock");
      if (!lock || !lock->valid()) return 2;
      fileutil::testing::WriteFileOrDie(locked, "", 0600);
      wait_for(done);
      return 0;
    }
    wait_for(locked);
    childWorld c = OpenChild(w);
    ProtectedMigrationResult r;
    Error err = MigrateIn(c, "op-live", &r);
    Report(out, err ? err.Text() : r.status);
    Report(out, std::filesystem::exists(live + "/shadow.lock") ? "kept" : "removed");
    fileutil::testing::WriteFileOrDie(done, "", 0600);
    return 0;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0].exited_zero());
  ASSERT_TRUE(outcomes[1].exited_zero());
  EXPECT_EQ(outcomes[1].lines, (std::vector<std::string>{"complete", "kept"}));
  // With its holder gone the directory is a dead run's, and the next run removes it.
  w.Reopen();
  auto again = w.Migrate("op-live-2");
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.result.status, "no_changes");
  EXPECT_EQ(ShadowCount(w), 0u);
}

}  // namespace
}  // namespace kestrune::knowledge::vault
