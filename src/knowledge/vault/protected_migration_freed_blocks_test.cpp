// A program of its own: it replaces the global allocation functions (and OpenSSL's)
// so that every block freed while a migration runs is searched for the secret it
// moves. A resumed run rebuilds the secret's markers from the vault, checks every
// file with them and wipes them: no freed block may still hold the value. (A first
// run is not watched: the store's own commit, refresh and compaction read the legacy
// payloads that still hold the value and free them unwiped.)
#include <gtest/gtest.h>

#include <string>

#include "knowledge/vault/freed_block_watch_test_util.h"
#include "knowledge/vault/protected_migration_fixtures.h"

namespace {

// A key the classifier recognises, long enough that no short-string buffer holds it.
constexpr char kMarker[] = "sk-proj-kestruneFreedMigrationMarker0123456789";

}  // namespace

namespace kestrune::knowledge::vault {
namespace {

TEST(ProtectedMigrationFreedBlocks, AResumeLeavesNoSecretInAFreedBlock) {
  ASSERT_TRUE(testing::FreedBlockWatch::OpenSSLHooked()) << "OpenSSL allocated before its hooks were set";
  testing::MigrationWorld w;
  testing::MigrationWorldValues v;
  v.SetSnapshotContent(std::string("héllo world, deploy with ") + kMarker);
  w.Commit(v);
  {
    testing::StepHook hook(
        [](std::string_view step) { return step == "export" ? Error::New("injected") : Error{}; });
    auto run = w.Migrate();
    ASSERT_TRUE(run.err.Is(kErrProtectedMigrationBackup)) << run.err.Text();
  }
  testing::FreedBlockWatch watch({kMarker});
  auto resumed = w.Migrate();
  const int hits = watch.Stop();
  ASSERT_FALSE(resumed.err) << resumed.err.Text();
  EXPECT_EQ(resumed.result.status, "complete");
  EXPECT_EQ(hits, 0) << "a freed block still held the migrated secret";
}

}  // namespace
}  // namespace kestrune::knowledge::vault
