// The vault across processes and under failing file steps: the lock file between
// children, leases of exports whose process lives or died, children killed during
// their first open, and each step of a state write failed in turn.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

#include "fileutil/os_error.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_fixtures.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using testing::PlantVaultState;
using testing::ReadVaultState;
using testing::StatePath;
using testing::VaultKey;

// Joins the newline first and writes the line with one call on an O_APPEND descriptor, so lines of
// several children land whole at the end of the log. The write's result is ignored here; a lost
// line shows in the pairs counted later.
void AppendLine(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

TEST(ProtectedVaultProcesses, RootLockHoldersNeverOverlap) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  const std::string log = tmp.Join("log");
  auto outcomes = fileutil::testing::RunChildren(4, [&](int index, int out) {
    for (int i = 0; i < 25; ++i) {
      Error err = WithProtectedVaultRootLock(dir, [&] {
        AppendLine(log, "enter " + std::to_string(index));
        AppendLine(log, "exit " + std::to_string(index));
        return Error();
      });
      if (err) return 1;
    }
    fileutil::testing::Report(out, "done");
    return 0;
  });
  for (const auto& o : outcomes) EXPECT_TRUE(o.exited_zero());
  std::istringstream lines(ReadFileOrDie(log));
  std::string enter, exit;
  int pairs = 0;
  // Takes the log two lines at a time: after "enter 2" the next line must be "exit 2", so "enter
  // 2" followed by "enter 0" fails.
  while (std::getline(lines, enter) && std::getline(lines, exit)) {
    ASSERT_EQ(enter.substr(0, 6), "enter ") << "two holders inside at once";
    ASSERT_EQ(exit, "exit " + enter.substr(6)) << "two holders inside at once";
    ++pairs;
  }
  // 4 children with 25 rounds each give 100 pairs; the loop alone would also accept a short or
  // empty log.
  EXPECT_EQ(pairs, 100);
}

// Whether anyone holds the vault lock of dir, tried without waiting.
bool VaultLockFree(const std::string& dir) {
  auto root = fileutil::Root::Open(dir, fileutil::RootLinks::kRefuse);
  EXPECT_TRUE(root.has_value());
  auto file = lockPrivateFileBelow(*root, kProtectedVaultLockName, false, "probe");
  EXPECT_TRUE(file.has_value());
  // When the probe gets the lock it holds it only until file is destroyed on return, so asking
  // does not block the next holder.
  return file && file->valid();
}

TEST(ProtectedVaultProcesses, TwoObjectsOfOneProcessExcludeEachOther) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  auto a = OpenProtectedVault(dir, VaultKey());
  auto b = OpenProtectedVault(dir, VaultKey());
  ASSERT_TRUE(a.has_value() && b.has_value());
  {
    // The mutex is taken before the file lock and, being declared first, is released after it.
    std::lock_guard lock((*a)->mu());
    auto held = (*a)->lockVaultLocked();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(VaultLockFree(dir)) << "a second open file of this process took the lock";
  }
  EXPECT_TRUE(VaultLockFree(dir));

  // An exception thrown by the callback must pass through to the caller, with the lock released on
  // the way.
  EXPECT_THROW((void)WithProtectedVaultRootLock(dir, []() -> Error { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(VaultLockFree(dir)) << "the exception kept the lock";
  Error inner;
  // The probe runs inside the callback, and its verdict travels as the callback's error: the text
  // "held" shows both that the lock was taken and that the error comes back.
  EXPECT_EQ(WithProtectedVaultRootLock(dir, [&] {
              inner = VaultLockFree(dir) ? Error::New("not held") : Error::New("held");
              return inner;
            }).Text(),
            "held");
}

// A child that holds the lease of the pending export until it is killed.
pid_t HoldLeaseInChild(const std::string& dir, int* ready) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto root = fileutil::Root::Open(dir, fileutil::RootLinks::kRefuse);
    auto lease = root ? acquireProtectedArchiveLease(*root, testing::kExportPending, true)
                      : Result<protectedArchiveLease>(Fail(Error::New("no root")));
    // Reports only after the attempt on the lease, so a parent that reads 'y' knows the lease is
    // held.
    const char c = lease && lease->taken() ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    // Keeps lease in scope for good. SIGKILL runs no destructors, so the lease ends with the
    // process's descriptors, as after a crash.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  *ready = fds[0];
  return pid;
}

TEST(ProtectedVaultProcesses, InterruptedExportIsSettledOnlyOnceItsProcessIsGone) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  PlantVaultState(dir, testing::FullState());
  const std::string lease_file = dir + "/" + protectedArchiveLeaseName(testing::kExportPending);
  int ready = -1;
  const pid_t child = HoldLeaseInChild(dir, &ready);
  ASSERT_GT(child, 0);
  char c = 0;
  // Waits for the child's report. The parent's copy of the write end is closed, so a child that
  // dies early gives 0 bytes here and not an endless wait.
  ASSERT_EQ(::read(ready, &c, 1), 1);
  ::close(ready);
  ASSERT_EQ(c, 'y');

  FakeClock clock(testing::FixtureTime(50));
  ProtectedVaultOptions options;
  options.clock = &clock;
  StaticMasterKeyProvider key(VaultKey());
  // With the lease held the open succeeds but leaves the journal's outcome empty and the lease
  // file in place: the export may still be running.
  auto alive = openProtectedVaultObserved(dir, &key, options);
  ASSERT_TRUE(alive.has_value()) << alive.error().Text();
  EXPECT_TRUE(ReadVaultState(dir).archive_exports->at(testing::kExportPending).outcome.empty());
  EXPECT_TRUE(Exists(lease_file));

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Only after the child is reaped is it certain that its descriptors, and the lease with them,
  // are gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto settled = openProtectedVaultObserved(dir, &key, options);
  ASSERT_TRUE(settled.has_value()) << settled.error().Text();
  protectedVaultState state = ReadVaultState(dir);
  const auto& journal = state.archive_exports->at(testing::kExportPending);
  EXPECT_EQ(journal.outcome, "publication_outcome_unknown_after_interruption");
  EXPECT_EQ(journal.finalized_at, testing::FixtureTime(50));
  EXPECT_EQ(state.archive_exports->at(testing::kExportDone).outcome, "exported");
  ASSERT_EQ(state.access_events->size(), 3u);  // one per exported item
  const ProtectedAccessEvent& e = state.access_events->back();
  EXPECT_EQ(e.item_id, testing::kItemB);
  EXPECT_EQ(e.operation, "export");
  EXPECT_EQ(e.decision, "allowed");
  EXPECT_EQ(e.result, "publication_outcome_unknown_after_interruption");
  EXPECT_EQ(e.at, testing::FixtureTime(50));
  EXPECT_FALSE(Exists(lease_file));
}

TEST(ProtectedVaultProcesses, ClockSetBackBeforeThePreparationStillOpens) {
  TempDir tmp;
  const std::string dir = tmp.Join("v");
  PlantVaultState(dir, testing::FullState());  // prepared at second 10
  // The clock says 1 but the export was prepared at 10: finalized_at becomes 10, so that the
  // finalization does not precede its preparation.
  FakeClock clock(testing::FixtureTime(1));
  ProtectedVaultOptions options;
  options.clock = &clock;
  StaticMasterKeyProvider key(VaultKey());
  auto vault = openProtectedVaultObserved(dir, &key, options);
  ASSERT_TRUE(vault.has_value()) << vault.error().Text();
  const protectedVaultState state = ReadVaultState(dir);
  const auto& journal = state.archive_exports->at(testing::kExportPending);
  EXPECT_EQ(journal.finalized_at, journal.prepared_at);
  EXPECT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value());
}

TEST(ProtectedVaultProcesses, ChildKilledDuringItsFirstOpenLeavesNothingHalfWritten) {
  TempDir tmp;
  // The fixed seed repeats the numbers drawn in each run; how far a child gets before it is killed
  // still depends on scheduling.
  std::mt19937 rng(166);
  for (int round = 0; round < 24; ++round) {
    const std::string dir = tmp.Join("v" + std::to_string(round));
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          fileutil::testing::Report(out, "opening");
          auto vault = OpenProtectedVault(dir, VaultKey());
          fileutil::testing::Report(out, vault ? "opened" : "failed");
          for (;;) ::pause();
          return 0;
        },
        3000, rng);
    // A kill before the state is in place leaves no file, which is accepted; a file that exists
    // must open whole and hold no items.
    if (Exists(StatePath(dir))) {
      EXPECT_FALSE(ReadVaultState(dir).items->size()) << "round " << round;
    }
    auto after = OpenProtectedVault(dir, VaultKey());
    ASSERT_TRUE(after.has_value()) << "round " << round << ": " << after.error().Text();
    // A temporary file left by the killed child must be gone once the next open is through.
    for (const std::string& name : ListNames(dir)) {
      EXPECT_TRUE(name == "vault.json" || name == "vault.kestrune.lock") << "round " << round << " left " << name;
    }
  }
}

// The file steps of a state write, each failing alone.
struct FaultStep {
  // Also looked up in committed_after and part of a directory name, so the spelling must match the
  // lists in both tests.
  const char* name;
  std::function<void(fileutil::detail::RootStrictAtomicOps&)> fail;
};

// One disk-full error serves all steps, so outcomes can differ only by the step that failed.
Error Injected() {
  return fileutil::PathError("write", "vault.json", ENOSPC);
}

std::vector<FaultStep> FaultSteps() {
  using Ops = fileutil::detail::RootStrictAtomicOps;
  return {
      {"write", [](Ops& o) { o.write = [](fileutil::File&, std::string_view) { return Injected(); }; }},
      {"prepare_temp_mode", [](Ops& o) { o.prepare_temp_mode = [](fileutil::File&, mode_t) { return Injected(); }; }},
      {"rename",
       [](Ops& o) {
         o.rename = [](const fileutil::File&, const std::string&, const std::string&) { return Injected(); };
       }},
      {"open_final",
       [](Ops& o) {
         o.open_final = [](const fileutil::Root*, const std::string&) -> Result<fileutil::File> {
           return Fail(Injected());
         };
       }},
      {"apply_final_mode", [](Ops& o) { o.apply_final_mode = [](fileutil::File&, mode_t) { return Injected(); }; }},
      {"sync_file after the rename",
       [](Ops& o) {
         // The first call syncs for real and the second fails: the count goes to 1, then to 2,
         // which is above 1. The count is shared because a std::function can be copied with its
         // lambda, and the copies must go on counting together.
         auto calls = std::make_shared<int>(0);
         o.sync_file = [calls](fileutil::File& f) { return ++*calls > 1 ? Injected() : f.Sync(); };
       }},
      {"sync_dir",
       [](Ops& o) { o.sync_dir = [](const fileutil::Root*, const std::string&) { return Injected(); }; }},
  };
}

Result<std::unique_ptr<ProtectedVault>> OpenWithFault(const std::string& dir, const FaultStep& step) {
  ProtectedVaultOptions options;
  // A full default set goes in first; the step then swaps a single operation in it.
  options.file_ops = fileutil::detail::RootStrictAtomicOps{};
  step.fail(*options.file_ops);
  StaticMasterKeyProvider key(VaultKey());
  return openProtectedVaultObserved(dir, &key, std::move(options));
}

TEST(ProtectedVaultFaults, FirstWriteStepsFailWithTheRightOutcome) {
  TempDir tmp;
  const std::vector<std::string> committed_after = {"open_final", "apply_final_mode", "sync_file after the rename",
                                                    "sync_dir"};
  for (const FaultStep& step : FaultSteps()) {
    const std::string dir = tmp.Join(std::string("first-") + step.name);
    auto vault = OpenWithFault(dir, step);
    ASSERT_FALSE(vault.has_value()) << step.name;
    const bool committed =
        std::find(committed_after.begin(), committed_after.end(), step.name) != committed_after.end();
    EXPECT_TRUE(vault.error().Is(kErrProtectedSaveFailed)) << step.name;
    // A failing rename gives kErrProtectedSaveFailed alone. A failing sync_dir comes after the
    // rename, when the new state already stands under its name, and gives
    // kErrProtectedCommitUnverified as well.
    EXPECT_EQ(vault.error().Is(kErrProtectedCommitUnverified), committed) << step.name << ": " << vault.error().Text();
    EXPECT_EQ(vault.error().Text().find("ENOSPC"), std::string::npos) << "the file layer's cause leaked";
    if (committed) {
      EXPECT_TRUE(ReadVaultState(dir).items->empty()) << step.name;
    } else {
      // Before the rename takes effect nothing may remain but the lock file, neither a state nor a
      // temporary file.
      EXPECT_EQ(ListNames(dir), std::vector<std::string>{"vault.kestrune.lock"}) << step.name;
    }
    EXPECT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value()) << step.name;
  }
}

TEST(ProtectedVaultFaults, ReconciliationWriteStepsFailWithTheRightOutcome) {
  TempDir tmp;
  // A commit whose last check failed is read again; the journal settled, the open
  // stands. The reauthorized write does not use open_final or sync_dir.
  const std::vector<std::string> committed_after = {"apply_final_mode", "sync_file after the rename"};
  for (const FaultStep& step : FaultSteps()) {
    // A step the write does not use would fail nothing, so the open would succeed and the checks
    // for an uncommitted write would not fit.
    if (std::string(step.name) == "open_final" || std::string(step.name) == "sync_dir") continue;
    const std::string dir = tmp.Join(std::string("reconcile-") + step.name);
    PlantVaultState(dir, testing::FullState());
    // Kept as sealed bytes, to show below that a write that did not commit left the file exactly
    // as planted.
    const std::string before = ReadFileOrDie(StatePath(dir));
    auto vault = OpenWithFault(dir, step);
    const bool committed =
        std::find(committed_after.begin(), committed_after.end(), step.name) != committed_after.end();
    const std::string outcome = ReadVaultState(dir).archive_exports->at(testing::kExportPending).outcome;
    if (committed) {
      ASSERT_TRUE(vault.has_value()) << step.name << ": " << vault.error().Text();
      EXPECT_EQ(outcome, "publication_outcome_unknown_after_interruption") << step.name;
    } else {
      ASSERT_FALSE(vault.has_value()) << step.name;
      EXPECT_TRUE(vault.error().Is(kErrProtectedSaveFailed)) << step.name;
      EXPECT_FALSE(vault.error().Is(kErrProtectedCommitUnverified)) << step.name;
      EXPECT_EQ(ReadFileOrDie(StatePath(dir)), before) << step.name;
    }
    // The lease file goes in both cases, even where the journal could not be settled.
    EXPECT_FALSE(Exists(dir + "/" + protectedArchiveLeaseName(testing::kExportPending))) << step.name;
    // In the uncommitted cases this open finds the export still pending and must succeed with no
    // lease file present.
    EXPECT_TRUE(OpenProtectedVault(dir, VaultKey()).has_value()) << step.name;
  }
}

}  // namespace
}  // namespace kestrune::knowledge::vault
