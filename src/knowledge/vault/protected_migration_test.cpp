// The migration run against a real store and a real vault in a temporary directory:
// its outcomes and texts, what it leaves in the files, the finishing that a later call
// resumes, and the refusals that change nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "fileutil/sibling.h"
#include "knowledge/capture/redaction.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_migration_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;
using testing::kLeakySecrets;
using testing::kMigKey;
using testing::kMigOtherKey;
using testing::kMigPassword;
using testing::kMigPem;
using testing::LeakyWorld;
using testing::MigrationWorld;
using testing::MigrationWorldValues;
using testing::StepHook;

// Returns the vault file exactly as it lies on disk, so a test can compare two readings and catch
// a change in a single byte. A rewrite with identical bytes would not show.
std::string VaultBytes(MigrationWorld& w) {
  return ReadFileOrDie(w.VaultDir() + "/vault.json");
}

TEST(ProtectedMigration, AStoreWithoutSecretsChangesNothing) {
  MigrationWorld w;
  w.Commit(MigrationWorldValues{});
  // Taken after the fixture's own commit, so the later comparison sees only what the migration
  // adds to the store.
  const uint64_t before = w.store().Status().sequence;
  auto run = w.Migrate();
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.result.status, "no_changes");
  EXPECT_EQ(run.result.operation_id, "op-migrate-1");
  EXPECT_TRUE(run.result.journal_id.empty());
  // With nothing to migrate the result carries no journal and a zero sequence, not the store's
  // current one. A caller can't read the store's position from a "no_changes" result.
  EXPECT_EQ(run.result.sequence, 0u);
  EXPECT_EQ(w.store().Status().sequence, before);
  EXPECT_TRUE(w.Items().empty());
}

TEST(ProtectedMigration, ACompleteRunLeavesNoSecretInAnyFile) {
  MigrationWorld w;
  w.Commit(LeakyWorld(/*long_snapshot=*/true));
  // The search is run for its side effect: it writes the projection file, one more file under the
  // root that is derived from the leaky texts and has to come out without a secret.
  search::SearchRequest sr;
  sr.query = "deploy";
  sr.scope = "all_knowledge";
  ASSERT_TRUE(search::Search(w.service(), sr).has_value());
  ASSERT_TRUE(std::filesystem::exists(w.root() + "/" + std::string(search::kSearchProjectionFile)))
      << "the search projection was not written, so the case is not tested";
  // The same scan has to find a secret before the run, or its empty answer afterwards would prove
  // nothing.
  ASSERT_NE(w.FileHoldingAnyMarker(kLeakySecrets), "") << "the fixture holds no secret";

  std::string cutover_reason;
  MigrationWorld::Run run;
  {
    // At "compact" the newest sequence is still the cutover's commit with its own reason. The
    // compaction then replaces that reason, so it has to be read here and kept for the check
    // further down. Returning an empty error lets the run go on.
    StepHook hook([&](std::string_view step) -> Error {
      if (step != "compact") return {};
      auto manifest = w.store().readManifest(w.store().Status().sequence);
      if (manifest) cutover_reason = manifest->manifest.reason;
      return {};
    });
    run = w.Migrate();
  }
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.result.status, "complete");
  EXPECT_EQ(run.result.journal_id, protectedMigrationJournalID("op-migrate-1"));
  EXPECT_EQ(run.result.migrated_values, 4);
  ASSERT_EQ(run.result.protected_item_ids.size(), 4u);
  EXPECT_EQ(run.result.sequence, w.store().Status().sequence);
  EXPECT_EQ(w.FileHoldingAnyMarker(kLeakySecrets), "");

  // Every placeholder names an item holding exactly the value it replaced.
  std::map<std::string, std::string> values;
  // Maps each item's ID to its revealed secret, so the IDs in the result can be checked against
  // what the vault really holds and not only counted.
  for (const ProtectedItem& item : w.Items()) {
    values[item.id] = w.Reveal(item.id);
    EXPECT_EQ(item.service, "Kestrune legacy knowledge");
    EXPECT_EQ(item.tags, std::vector<std::string>{"本机迁移"});
  }
  ASSERT_EQ(values.size(), 4u);
  // Starts with the leaked values, and each item takes its own out. If two items held the same
  // secret, the second erase would return 0 and fail, as it would for a value that was never
  // leaked.
  std::set<std::string> found(kLeakySecrets.begin(), kLeakySecrets.end());
  for (const std::string& id : run.result.protected_item_ids) {
    ASSERT_TRUE(values.contains(id));
    EXPECT_TRUE(found.erase(values[id]) == 1) << "an item holds no migrated secret";
    EXPECT_NE(w.FileHolding(capture::protectedCapturePlaceholder(id)), "") << "no text names item " << id;
  }
  Snapshot snap;
  ASSERT_TRUE(w.store().Get("snapshot", "snapshot-1", &snap).has_value());
  EXPECT_NE(snap.content.find("[受保护内容:protected-"), std::string::npos);
  MigrationJournal journal;
  ASSERT_TRUE(w.store().Get("migration_journal", run.result.journal_id, &journal).has_value());
  EXPECT_EQ(journal.legacy_ref, "kestrune-canonical-protected-v1");
  EXPECT_EQ(journal.phase, "complete");
  EXPECT_TRUE(journal.verified);
  // The journal has to list the same IDs in the same order as the result, since this is a vector
  // comparison.
  EXPECT_EQ(journal.target_ids, run.result.protected_item_ids);
  EXPECT_EQ(cutover_reason, "atomically cut over legacy canonical secrets to protected knowledge");
  // The compaction rewrote the history before it under its own reason.
  const struct {
    // The first row looks up the cutover by the run's own operation ID but expects the
    // compaction's reason: the operation stays findable after the history is rewritten. The second
    // row's ID is derived from the journal ID, so the test can compute it without the run
    // returning it.
    std::string op, reason;
  } commits[] = {
      {"op-migrate-1", "remove migrated plaintext and derived hashes from canonical history"},
      {stableID("op", {"protected-migration-complete", run.result.journal_id}),
       "verify protected canonical migration"},
  };
  for (const auto& c : commits) {
    auto done = w.store().OperationResult(c.op);
    ASSERT_TRUE(done.has_value()) << c.op;
    auto manifest = w.store().readManifest(done->sequence);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().Text();
    EXPECT_EQ(manifest->manifest.reason, c.reason);
  }

  // The same operation again touches neither the vault nor the store.
  const std::string vault_before = VaultBytes(w);
  // The sequence alone would not show history rewritten under the same number, so the chain hash
  // is compared as well.
  const StoreStatus store_before = w.store().Status();
  auto again = w.Migrate();
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.result.status, "complete");
  EXPECT_EQ(again.result.protected_item_ids, run.result.protected_item_ids);
  EXPECT_EQ(VaultBytes(w), vault_before);
  EXPECT_EQ(w.store().Status().sequence, store_before.sequence);
  EXPECT_EQ(w.store().Status().chain_hash, store_before.chain_hash);
  // A new operation finds nothing left.
  auto other = w.Migrate("op-migrate-2");
  ASSERT_FALSE(other.err) << other.err.Text();
  EXPECT_EQ(other.result.status, "no_changes");
}

// The test holds the migration mutex for its whole length. A call that reached for the lock before
// checking its operation ID would never return with the expected error, so getting the refusal at
// all proves the order.
TEST(ProtectedMigration, BadOperationIDsAreRefusedBeforeAnyLock) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  std::unique_lock held(w.service().protectedMigrationMu());  // a run that never ends
  // The second case is 67 characters long, the prefix and 64 letters. The fourth carries one of
  // the fixture's secrets inside the ID itself.
  const std::string cases[] = {"op-ABCD-EF12-3456", "op-" + std::string(64, 'a'), "op/../x", "op-" + kMigKey,
                               "op..x"};
  for (const std::string& op : cases) {
    auto run = w.Migrate(op);
    EXPECT_TRUE(run.err.Is(kErrInvalidProtectedRequest)) << op << ": " << run.err.Text();
    EXPECT_EQ(run.result.status, "");
    // The refused ID is not echoed in the result, which matters for the case that contains a
    // secret.
    EXPECT_EQ(run.result.operation_id, "");
  }
}

TEST(ProtectedMigration, OnlyTheTrustedLocalUserSavingMayRun) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  const uint64_t before = w.store().Status().sequence;
  using knowledge::testing::ChangedAccess;
  const ProtectedAccessContext base = knowledge::testing::TrustedSaveAccess();
  // Each case but the last changes one field of an access that is otherwise accepted, so a refusal
  // can only come from that field. The last is a default-constructed context.
  const ProtectedAccessContext cases[] = {
      ChangedAccess(base, [](ProtectedAccessContextFields& f) { f.actor = "tool"; }),
      ChangedAccess(base, [](ProtectedAccessContextFields& f) { f.authoritative_current_user = false; }),
      ChangedAccess(base, [](ProtectedAccessContextFields& f) { f.purpose = "reveal"; }),
      ChangedAccess(base, [](ProtectedAccessContextFields& f) { f.host_verified = false; }),
      ProtectedAccessContext{},
  };
  for (const ProtectedAccessContext& access : cases) {
    // The operation ID is a valid one, which leaves the access as the reason for the refusal.
    auto run = w.Migrate("op-migrate-1", access);
    EXPECT_TRUE(run.err.Is(kErrProtectedAccessDenied)) << run.err.Text();
    EXPECT_EQ(run.result.status, "");
  }
  // Checked once after all the cases: a single refused call that had committed or saved an item
  // would show here.
  EXPECT_EQ(w.store().Status().sequence, before);
  EXPECT_TRUE(w.Items().empty());
}

TEST(ProtectedMigration, AnotherWriterBeforeTheCutoverRollsTheBatchBack) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  uint64_t other_sequence = 0;
  {
    // "before_cutover" comes when the batch is already in the vault but the store still has its
    // old texts. A commit by someone else at this point moves the store on from the state the
    // migration prepared against, so the cutover fails.
    StepHook hook([&](std::string_view step) -> Error {
      if (step != "before_cutover") return {};
      auto done =
          w.store().Save(Context::Background(), "op-other-writer", "another writer", "knowledge_event",
                         "event-other", knowledge::testing::ValidKnowledgeEvent("event-other"));
      if (!done) return done.error();
      other_sequence = done->sequence;
      return {};
    });
    auto run = w.Migrate();
    EXPECT_TRUE(run.err.Is(kErrProtectedMigrationCutover)) << run.err.Text();
    EXPECT_EQ(run.result.status, "");
    EXPECT_TRUE(run.result.protected_item_ids.empty());
  }
  EXPECT_TRUE(w.Items().empty()) << "the rollback left items in the vault";
  // The store stands exactly at the other writer's commit: neither the failed cutover nor the
  // rollback added one.
  EXPECT_EQ(w.store().Status().sequence, other_sequence);
  EXPECT_NE(w.FileHolding(kMigKey), "") << "the store was changed although the cutover failed";
  // The same operation ID can be used again after a rollback, and the run starts over with the
  // other writer's event in the store.
  auto again = w.Migrate();
  ASSERT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(again.result.status, "complete");
}

// Two failures in one run: the hook's error stops the cutover, and the closed vault then stops the
// rollback. The returned error has to answer to both kinds, so a caller can tell that the batch
// may still be in the vault.
TEST(ProtectedMigration, AFailingRollbackIsJoinedIntoTheError) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  StepHook hook([&](std::string_view step) -> Error {
    if (step != "before_cutover") return {};
    (void)w.vault().Close();  // the rollback now finds no key
    return Error::New("stopped before the cutover");
  });
  auto run = w.Migrate();
  EXPECT_TRUE(run.err.Is(kErrProtectedMigrationCutover)) << run.err.Text();
  EXPECT_TRUE(run.err.Is(kErrProtectedMasterKeyUnavailable)) << run.err.Text();
}

TEST(ProtectedMigration, ADetachedVaultSavesNothing) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  const uint64_t before = w.store().Status().sequence;
  w.service().AttachProtectedVault(nullptr);
  auto run = w.Migrate();
  EXPECT_TRUE(run.err.Is(kErrProtectedVaultUnavailable)) << run.err.Text();
  EXPECT_EQ(run.result.status, "");
  EXPECT_EQ(w.store().Status().sequence, before);
  EXPECT_TRUE(w.Items().empty());
  // Shadow directories lie directly under the root, so a listing of one level is enough to see
  // that the refused run left none.
  for (const auto& entry : std::filesystem::directory_iterator(w.root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".protected-migration-shadow-"))
        << entry.path();
}

// What the physical check makes of odd entries under the root: a FIFO or a file past
// 256 MiB cannot be examined, a link is passed over.
TEST(ProtectedMigration, ThePhysicalCheckRefusesWhatItCannotReadAndSkipsLinks) {
  // The flag complete tells whether the run is expected to finish with the planted entry still in
  // place.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    bool complete;
  };
  // The secret's file lies outside the store's root, so the check can only meet it by following
  // the link. A run that completes shows that it did not.
  fileutil::testing::TempDir outside;
  WriteFileOrDie(outside.Join("secret.txt"), "key " + kMigKey, 0600);
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
      {"file over 256 MiB",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         // Sets the size to 268435457 bytes, one past the limit, without writing the content.
         ASSERT_EQ(ftruncate(fd, (off_t{256} << 20) + 1), 0);
         ::close(fd);
       },
       false},
      {"symbolic link to a secret outside",
       [&](const std::string& p) { std::filesystem::create_symlink(outside.Join("secret.txt"), p); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationWorld w;
    w.Commit(LeakyWorld());
    const std::string planted = w.root() + "/projections/planted";
    c.plant(planted);
    auto run = w.Migrate();
    if (c.complete) {
      EXPECT_FALSE(run.err) << run.err.Text();
      EXPECT_EQ(run.result.status, "complete");
      continue;
    }
    EXPECT_TRUE(run.err.Is(kErrProtectedMigrationPhysical)) << run.err.Text();
    // The cutover has landed by the time the files are checked, so the result keeps its four IDs
    // and the status says that only the verification is open. Nothing is rolled back at this
    // stage.
    EXPECT_EQ(run.result.status, "committed_verification_incomplete");
    EXPECT_EQ(run.result.protected_item_ids.size(), 4u);
    // With the entry gone, the same operation ID takes up the finishing and completes it.
    std::filesystem::remove(planted);
    auto resumed = w.Migrate();
    EXPECT_FALSE(resumed.err) << resumed.err.Text();
    EXPECT_EQ(resumed.result.status, "complete");
  }
}

TEST(ProtectedMigration, AStrayCopyOfASecretKeepsTheRunIncompleteUntilItIsGone) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  const std::string stray = w.root() + "/notes-copy.txt";
  // The copy is a plain file in the root that the store did not write, so no rewriting of the
  // store's history removes it.
  WriteFileOrDie(stray, "old note: password=" + kMigPassword, 0600);
  auto run = w.Migrate();
  EXPECT_TRUE(run.err.Is(kErrProtectedMigrationPhysical)) << run.err.Text();
  EXPECT_EQ(run.result.status, "committed_verification_incomplete");
  EXPECT_EQ(run.result.migrated_values, 4);
  // The stray file is still there. The resumed run has to look at the files again and fail in the
  // same way, not take the committed cutover as proof of completion.
  auto resumed = w.Migrate();
  EXPECT_TRUE(resumed.err.Is(kErrProtectedMigrationPhysical)) << "a resume skipped the file check";
  EXPECT_EQ(resumed.result.status, "committed_verification_incomplete");
  std::filesystem::remove(stray);
  auto done = w.Migrate();
  EXPECT_FALSE(done.err) << done.err.Text();
  EXPECT_EQ(done.result.status, "complete");
  // The same IDs after three calls show that the resumes went on with the first batch and did not
  // save a second one.
  EXPECT_EQ(done.result.protected_item_ids, run.result.protected_item_ids);
  EXPECT_EQ(w.FileHoldingAnyMarker(kLeakySecrets), "");
}

TEST(ProtectedMigration, EachFinishingStepThatFailsIsResumed) {
  // The wanted errors are held by pointer and compared with Is, so a returned error may wrap
  // further causes. All these steps come after the cutover, which is why each failure gives a
  // resumable status and not a rollback.
  const struct {
    std::string step;
    const Error* want;
  } cases[] = {
      {"compact", &kErrProtectedMigrationCompaction},
      {"export", &kErrProtectedMigrationBackup},
      {"projection", &kErrProtectedMigrationProjection},
      {"physical", &kErrProtectedMigrationPhysical},
      {"journal_read", &kErrProtectedMigrationJournalUnavailable},
      {"journal_upsert", &kErrProtectedMigrationJournalInvalid},
      {"complete_commit", &kErrProtectedMigrationVerificationCommit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    MigrationWorld w;
    w.Commit(LeakyWorld());
    MigrationWorld::Run run;
    {
      // The hook fails the step for as long as it is installed. Its block ends before the resume,
      // which then runs without it.
      StepHook hook([&](std::string_view step) -> Error {
        return step == c.step ? Error::New("injected failure") : Error{};
      });
      run = w.Migrate();
    }
    EXPECT_TRUE(run.err.Is(*c.want)) << run.err.Text();
    EXPECT_EQ(run.result.status, "committed_verification_incomplete");
    EXPECT_EQ(run.result.operation_id, "op-migrate-1");
    EXPECT_EQ(run.result.journal_id, protectedMigrationJournalID("op-migrate-1"));
    EXPECT_EQ(run.result.protected_item_ids.size(), 4u);
    EXPECT_NE(run.result.sequence, 0u);
    auto resumed = w.Migrate();
    EXPECT_FALSE(resumed.err) << resumed.err.Text();
    EXPECT_EQ(resumed.result.status, "complete");
    EXPECT_EQ(resumed.result.protected_item_ids, run.result.protected_item_ids);
    EXPECT_EQ(w.FileHoldingAnyMarker(kLeakySecrets), "");
  }
}

// The completion commit is published but its HEAD write fails: the journal on disk is
// complete, so the run is.
TEST(ProtectedMigration, ACompletionCommitWithASequenceCountsWhenTheJournalIsComplete) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  // A reference to the file operations that the store uses, so assigning to it changes them for
  // the whole process. The copy in saved serves both to pass calls through and to restore them.
  auto& ops = knowledge::detail::knowledgeStoreFileOps();
  const auto saved = ops;
  bool failing = false;
  StepHook hook([&](std::string_view step) -> Error {
    // Arms the failure only at the completion commit, so the HEAD writes of the cutover and the
    // steps after it go through.
    if (step == "complete_commit") failing = true;
    return {};
  });
  ops.rewrite = [&](const std::string& path, std::string_view data, mode_t perm) -> Error {
    if (failing && path.ends_with("/HEAD")) {
      // Disarmed on the first hit: one HEAD write fails and later ones succeed.
      failing = false;
      return Error::New("injected HEAD failure");
    }
    return saved.rewrite(path, data, perm);
  };
  auto run = w.Migrate();
  // Restored before the checks, because the replacement refers to locals of this test and must not
  // outlive them.
  ops = saved;
  EXPECT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.result.status, "complete");
  EXPECT_EQ(run.result.sequence, w.store().Status().sequence);
}

TEST(ProtectedMigration, AResumeOfStrictItemsNeedsAuthentication) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  // The settings are changed before the migration, so the items it saves come under the strict
  // mode.
  ProtectedSettingsMutationResult changed;
  UpdateProtectedSettingsRequest strict;
  strict.LocalMode = "strict";
  strict.ClipboardTimeoutSeconds = 60;
  strict.ModelSend = "never";
  ASSERT_FALSE(w.vault().UpdateProtectedSettings(Context::Background(),
                                                 testing::Access("settings_change", true), strict, &changed));
  {
    // Stopping at "export" leaves a committed cutover with its items in the vault and the
    // finishing open, which is the state a resume needs.
    StepHook hook([](std::string_view step) { return step == "export" ? Error::New("injected") : Error{}; });
    auto run = w.Migrate();
    ASSERT_TRUE(run.err.Is(kErrProtectedMigrationBackup)) << run.err.Text();
  }
  // The access is still a host-verified one for saving, so it passes the entry check. The refusal
  // comes later, when the resume reads the secrets back to search the files for them and the
  // policy is asked about each item as a retrieval.
  const ProtectedAccessContext unauthenticated = *NewHostVerifiedProtectedAccessContext(false, "save");
  auto refused = w.Migrate("op-migrate-1", unauthenticated);
  EXPECT_TRUE(refused.err.Is(kErrProtectedMigrationPhysical)) << refused.err.Text();
  // The policy's own error is kept beneath the physical one, so the caller learns that
  // authenticating is what will let the run finish.
  EXPECT_TRUE(refused.err.Is(kErrProtectedAuthRequired)) << refused.err.Text();
  EXPECT_EQ(refused.result.status, "committed_verification_incomplete");
  auto done = w.Migrate();
  EXPECT_FALSE(done.err) << done.err.Text();
  EXPECT_EQ(done.result.status, "complete");
}

TEST(ProtectedMigration, AShadowLeftBehindGoesAndALiveOneStays) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  const std::string dead = w.root() + "/.protected-migration-shadow-dead";
  const std::string live = w.root() + "/.protected-migration-shadow-live";
  std::filesystem::create_directories(dead + "/canonical");
  WriteFileOrDie(dead + "/canonical/x", "left by a run that died", 0600);
  std::filesystem::create_directories(live);
  // A held shadow.lock is what marks a shadow as in use. The lock has to stay in scope until the
  // run is over, or the sweep would be free to take this directory too.
  auto lock = fileutil::TryLockFile(live + "/shadow.lock");
  ASSERT_TRUE(lock.has_value() && lock->valid());
  auto run = w.Migrate();
  EXPECT_FALSE(run.err) << run.err.Text();
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  // Exactly one may remain, the live one. A count of two would mean that the run's own shadow was
  // not removed.
  size_t shadows = 0;
  for (const auto& entry : std::filesystem::directory_iterator(w.root()))
    shadows += entry.path().filename().string().starts_with(".protected-migration-shadow-") ? 1 : 0;
  EXPECT_EQ(shadows, 1u) << "the run left its own shadow behind";
}

// Names under the root that look like a shadow but lead elsewhere: the sweep neither
// follows them nor removes what they lead to.
TEST(ProtectedMigration, TheSweepLeavesWhatAShadowNameLeadsTo) {
  MigrationWorld w;
  w.Commit(LeakyWorld());
  fileutil::testing::TempDir outside;
  std::filesystem::create_directories(outside.Join("dir"));
  WriteFileOrDie(outside.Join("dir/keep.txt"), "keep", 0600);
  // The first trap is a shadow name that is itself a link to a directory. A sweep that followed it
  // would delete keep.txt.
  std::filesystem::create_directory_symlink(outside.Join("dir"),
                                            w.root() + "/.protected-migration-shadow-link");
  const std::string locked = w.root() + "/.protected-migration-shadow-lockl";
  std::filesystem::create_directories(locked);
  WriteFileOrDie(outside.Join("lock"), "", 0600);
  // The second trap is a real directory whose lock file is a link. Only the link's target is
  // checked below, not whether the directory itself stays.
  std::filesystem::create_symlink(outside.Join("lock"), locked + "/shadow.lock");
  auto run = w.Migrate();
  EXPECT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.result.status, "complete");
  EXPECT_TRUE(std::filesystem::exists(outside.Join("dir/keep.txt")));
  EXPECT_TRUE(std::filesystem::exists(outside.Join("lock")));
  // is_symlink looks at the link itself, where exists would follow it and answer for the directory
  // behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(w.root() + "/.protected-migration-shadow-link"));
}

TEST(ProtectedMigration, TheResultEncodesAsItsRecord) {
  ProtectedMigrationResult r;
  r.operation_id = "op-1";
  r.status = "no_changes";
  // Empty journal ID, item list and sequence are left out of the record, but migratedValues is
  // written even when it is 0. The exact text also fixes the order of the keys.
  EXPECT_EQ(Marshal(ToJson(r)).value(), R"({"operationId":"op-1","status":"no_changes","migratedValues":0})");
  r.journal_id = "migration-1";
  r.protected_item_ids = {"protected-1"};
  r.sequence = 7;
  EXPECT_EQ(Marshal(ToJson(r)).value(),
            R"({"operationId":"op-1","journalId":"migration-1","status":"no_changes","migratedValues":0,)"
            R"("protectedItemIds":["protected-1"],"sequence":7})");
}

}  // namespace
}  // namespace kestrune::knowledge::vault
