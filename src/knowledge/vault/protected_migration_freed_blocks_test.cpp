// A program of its own: it replaces the global allocation functions (and OpenSSL's)
// so that every block freed while a migration runs is searched for the secret it
// moves. A first run reads the legacy payloads that hold the value (the plan, the
// store's commit check, reloads and compaction); a resumed run rebuilds the secret's
// markers from the vault, checks every file with them and wipes them: in neither may
// a freed block still hold the value.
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

TEST(ProtectedMigrationFreedBlocks, NoRunLeavesTheSecretInAFreedBlock) {
  ASSERT_TRUE(testing::FreedBlockWatch::OpenSSLHooked()) << "OpenSSL allocated before its hooks were set";
  struct Case {
    const char* name;
    bool resume;  // a first run fails at its export; the watch covers the resume
  };
  for (const Case& c : {Case{"a first run", false}, Case{"a resume", true}}) {
    SCOPED_TRACE(c.name);
    testing::MigrationWorld w;
    testing::MigrationWorldValues v;
    v.SetSnapshotContent(std::string("héllo world, deploy with ") + kMarker);
    w.Commit(v);
    if (c.resume) {
      testing::StepHook hook(
          [](std::string_view step) { return step == "export" ? Error::New("injected") : Error{}; });
      auto run = w.Migrate();
      ASSERT_TRUE(run.err.Is(kErrProtectedMigrationBackup)) << run.err.Text();
    }
    testing::FreedBlockWatch watch({kMarker});
    auto run = w.Migrate();
    const int hits = watch.Stop();
    ASSERT_FALSE(run.err) << run.err.Text();
    EXPECT_EQ(run.result.status, "complete");
    EXPECT_EQ(hits, 0) << "a freed block still held the migrated secret";
  }
}

}  // namespace
}  // namespace kestrune::knowledge::vault
