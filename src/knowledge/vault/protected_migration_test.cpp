// The migration run against a real store and a real vault in a temporary directory.
#include <gtest/gtest.h>

#include "knowledge/vault/protected_migration_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::kMigKey;
using testing::MigrationWorld;
using testing::MigrationWorldValues;

TEST(ProtectedMigration, AStoreWithoutSecretsChangesNothing) {
  MigrationWorld w;
  w.Commit(MigrationWorldValues{});
  const uint64_t before = w.store().Status().sequence;
  auto run = w.Migrate();
  ASSERT_FALSE(run.err) << run.err.Text();
  EXPECT_EQ(run.result.status, "no_changes");
  EXPECT_EQ(run.result.operation_id, "op-migrate-1");
  EXPECT_TRUE(run.result.journal_id.empty());
  EXPECT_EQ(w.store().Status().sequence, before);
  EXPECT_TRUE(w.Items().empty());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
