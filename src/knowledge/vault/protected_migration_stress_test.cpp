// A migration beside the store's other users: while it runs, threads capture new
// knowledge and search. The cutover either lands or fails with its batch rolled back;
// either way a later run completes and no file keeps a secret.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/search/search.h"
#include "knowledge/vault/protected_migration_fixtures.h"

namespace kestrune::knowledge::vault {
namespace {

using testing::kLeakySecrets;
using testing::LeakyWorld;
using testing::MigrationWorld;

TEST(ProtectedMigrationStress, AMigrationBesideCapturesAndSearches) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    MigrationWorld w;
    w.Commit(LeakyWorld());
    std::atomic<bool> done{false};
    std::atomic<int> captured{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 6 && !done.load(); ++i) {
          capture::CaptureRequest r;
          r.source_type = "file";
          r.title = Sprintf("Note %d-%d", t, i);
          r.content = Sprintf("plain note %d from thread %d about the harbour", i, t);
          auto got = capture::Capture(Context::Background(), w.service(), r);
          if (got) captured.fetch_add(1);
        }
      });
    }
    threads.emplace_back([&] {
      search::SearchRequest sr;
      sr.query = "harbour";
      sr.scope = "all_knowledge";
      while (!done.load()) (void)search::Search(w.service(), sr);
    });
    auto run = w.Migrate("op-stress-" + std::to_string(round));
    done = true;
    for (std::thread& t : threads) t.join();
    if (run.err) {
      ASSERT_TRUE(run.err.Is(kErrProtectedMigrationCutover)) << run.err.Text();
      EXPECT_TRUE(w.Items().empty()) << "a failed cutover left its batch in the vault";
      run = w.Migrate("op-stress-again");
    }
    ASSERT_FALSE(run.err) << run.err.Text();
    EXPECT_EQ(run.result.status, "complete");
    EXPECT_EQ(w.FileHoldingAnyMarker(kLeakySecrets), "");
    EXPECT_GT(captured.load(), 0);
  }
}

}  // namespace
}  // namespace kestrune::knowledge::vault
