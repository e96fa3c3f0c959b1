// The legacy memory migration completed through the assembled service, whose literal
// compile hooks are this package's.
#include <gtest/gtest.h>

#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/ids.h"
#include "memory/store.h"

namespace kestrune::knowledge::capture {
namespace {

// Follows one memory through the whole move: the shadow step records a journal, completing it
// compiles the source, and the checks then walk from page to claims, revision and derivation run.
TEST(AssembledService, CompletesALegacyMemoryWithTheLiteralCompile) {
  fileutil::testing::TempDir dir;
  memory::Store memories = memory::StoreFor(dir.Join("user"), "/w/app");
  memory::PathResult saved = memories.Save({.name = "tabs",
                                            .title = "Tabs",
                                            .description = "Use tabs",
                                            .type = "project",
                                            .body = "Always indent with tabs. Never mix spaces."});
  ASSERT_FALSE(saved.err) << saved.err.Text();

  auto opened = assembly::OpenService(dir.Join("state"));
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // A reference into the opened result, which must stay alive for the rest of the test.
  Service& service = **opened;
  // Both hooks have to be set by the assembly itself, since the test supplies none.
  ASSERT_TRUE(service.hooks().compile_capture && service.hooks().compiled_projection_mutations);

  auto shadow =
      service.ShadowMigrateLegacy(Context::Background(), memories.dir, memories.global_dir, "project-1");
  ASSERT_TRUE(shadow.has_value()) << shadow.error().Text();
  ASSERT_EQ(shadow->journals.size(), 1u);
  const MigrationJournal& journal = shadow->journals[0];
  auto done = service.CompleteLegacyMigration(Context::Background(), std::vector<std::string>{journal.id});
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0].phase, "complete");

  Source source;
  // The journal's first target is the source made from the memory; the page is then found through
  // an id derived from that source's lineage, with no search.
  ASSERT_TRUE(service.store().Get("source", journal.target_ids[0], &source).has_value());
  WikiPage page;
  auto got = service.store().Get("wiki_page", stableID("wiki", {source.lineage_id}), &page);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(page.title, "Tabs");
  // The project passed to the shadow step reaches the page.
  EXPECT_EQ(page.project_ids, std::vector<std::string>{"project-1"});
  EXPECT_EQ(page.lifecycle_state, "active");
  std::vector<std::string> values;
  for (const std::string& id : page.claim_ids) {
    Claim claim;
    ASSERT_TRUE(service.store().Get("claim", id, &claim).has_value()) << id;
    values.push_back(claim.value);
    EXPECT_EQ(claim.source_ids, std::vector<std::string>{source.id});
  }
  // The description gives the first claim and each sentence of the body one more, in the order of
  // the page's claim ids: one and two make three.
  EXPECT_EQ(values, (std::vector<std::string>{"Use tabs", "Always indent with tabs.", "Never mix spaces."}));
  WikiRevision revision;
  ASSERT_TRUE(service.store().Get("wiki_revision", page.current_revision_id, &revision).has_value());
  EXPECT_EQ(revision.revision, 1);
  EXPECT_EQ(revision.compiler_mode, "literal_extraction");
  DerivationRun run;
  ASSERT_TRUE(service.store().Get("derivation_run", revision.derivation_id, &run).has_value());
  EXPECT_EQ(run.processor, "orvel-knowledge/wiki-compiler");

  // Completing again changes nothing.
  const uint64_t sequence = service.GetStoreStatus().sequence;
  auto again = service.CompleteLegacyMigration(Context::Background(), std::vector<std::string>{journal.id});
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // An unchanged sequence shows that the second call made no commit at all, rather than one with
  // equal content.
  EXPECT_EQ(service.GetStoreStatus().sequence, sequence);
}

}  // namespace
}  // namespace kestrune::knowledge::capture
