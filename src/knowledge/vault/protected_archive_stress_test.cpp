// Exports and their finalisations on one vault object from several threads while
// others save and search: every export comes back with a journal of its own, every
// journal ends finalised, and no lease outlives its finalisation.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/vault/protected_archive.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/protected_vault_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

ProtectedAccessContext stressAccess(std::string_view purpose) {
  // Every call builds a context for the one purpose named, so the threads share none.
  return *NewHostVerifiedProtectedAccessContext(true, purpose);
}

TEST(ProtectedArchiveStress, ExportsAndFinalisationsStayPairedBesideSavesAndSearches) {
  fileutil::testing::TempDir tmp;
  const std::string dir = tmp.Join("v");
  auto opened = OpenProtectedVault(dir, testing::VaultKey());
  ASSERT_TRUE(opened.has_value());
  ProtectedVault& vault = **opened;
  const Context& ctx = Context::Background();
  SaveProtectedRequest request;
  request.category = "api_key";
  request.service = "stress";
  request.secret = "sk-stress-first";
  ProtectedItem first;
  // Saved before any thread starts, so the first export has an item to seal and the first search
  // has one to find; an empty search result counts as a failure below.
  ASSERT_FALSE(vault.SaveProtected(ctx, stressAccess("save"), request, &first));

  constexpr int kExporters = 2, kRounds = 3;
  std::atomic<int> failures{0};
  // Set to the full count before the threads start. Counting up inside them could let the saver or
  // the searcher see 0 and stop at once.
  std::atomic<int> running{kExporters};
  // One list per exporter, written by that thread alone and read only after the joins, so it needs
  // no lock.
  std::vector<std::string> ops[kExporters];
  std::vector<std::thread> threads;
  for (int t = 0; t < kExporters; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        ProtectedArchiveExportResult result;
        if (vault.ExportProtectedArchive(ctx, "stress passphrase", stressAccess("export"), &result) ||
            result.Archive.empty()) {
          ++failures;
          // A failed round moves on to the next and does not leave the lambda: running must still
          // fall, or the saver and searcher would loop for ever.
          continue;
        }
        ops[t].push_back(result.Receipt.OperationID);
        // Rounds 0 and 2 end as published and round 1 as failed, so both outcomes are finalised
        // under load.
        if (vault.FinalizeProtectedArchiveExport(ctx, stressAccess("export"), result.Receipt,
                                                 round % 2 == 0 ? "published" : "publication_failed")) {
          ++failures;
        }
      }
      --running;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; running.load() > 0; ++i) {
      SaveProtectedRequest more = request;
      // A different secret for each save, under the service name that the searcher looks for.
      more.secret = "sk-stress-" + std::to_string(i);
      ProtectedItem item;
      if (vault.SaveProtected(ctx, stressAccess("save"), more, &item)) ++failures;
    }
  });
  threads.emplace_back([&] {
    while (running.load() > 0) {
      std::vector<ProtectedItem> found;
      if (vault.SearchProtected(ctx, stressAccess("metadata_search"), "stress", &found) || found.empty()) {
        ++failures;
      }
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  const protectedVaultState state = testing::ReadVaultState(dir);
  size_t exports = 0;
  for (const auto& made : ops) {
    for (const std::string& op : made) {
      ++exports;
      ASSERT_TRUE(state.archive_exports->contains(op)) << op;
      EXPECT_FALSE(state.archive_exports->at(op).outcome.empty()) << op;
      EXPECT_FALSE(fileutil::testing::Exists(dir + "/" + protectedArchiveLeaseName(op))) << op;
    }
  }
  EXPECT_EQ(exports, size_t{kExporters * kRounds});
  // Two exporters with three rounds make 6. A repeated operation id would count twice in exports
  // but once in the map, so equal sizes also show that the ids are distinct and that no other
  // journal exists.
  EXPECT_EQ(state.archive_exports->size(), exports);
  // The vault is still open here, so the empty lease table comes from the finalisations and not
  // from its destructor. The accessor needs the vault's mutex held.
  std::lock_guard lock(vault.mu());
  EXPECT_TRUE(vault.archiveLeasesLocked().empty());
}

}  // namespace
}  // namespace kestrune::knowledge::vault
