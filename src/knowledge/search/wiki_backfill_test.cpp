// The projection backfill and the page schema upgrade over a real store: the
// records of one upgrade, the items that are and are not backfilled with what their
// pages carry, a run with nothing to do, and a source changed in between.
#include <gtest/gtest.h>

#include "base/format.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/search/wiki_backfill.h"
#include "knowledge/search/wiki_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsWikiBackfill =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::kWikiEditTime;
using testing::Strings;
using testing::WikiWorld;
using testing::WorldTime;

// The pages of the store whose sourceIds name source.
std::vector<WikiPage> BackfillPagesOf(WikiWorld& w, const std::string& source) {
  auto pages = listDecoded<WikiPage>(w.store(), "wiki_page");
  EXPECT_TRUE(pages) << pages.error().Text();
  std::vector<WikiPage> out;
  for (const WikiPage& p : pages.value_or(std::vector<WikiPage>{})) {
    if (std::find(p.source_ids.begin(), p.source_ids.end(), source) != p.source_ids.end()) out.push_back(p);
  }
  return out;
}

// A page on no schema at revision 3 (revisions 1 to 3 chained), kind unknown, mode blank.
void BackfillAddOldPage(WikiWorld& w, const std::string& id, const std::string& source) {
  WikiPage p = WikiWorld::Page(id, "Old " + id, {source}, WorldTime(4));
  p.schema_id = "";
  p.page_kind = "";  // no known kind (the store refuses any other unknown one)
  p.management_mode = "";
  w.AddPage(p);
  w.Commit();
  std::string parent = "rev-" + id;
  for (int n = 2; n <= 3; ++n) {
    WikiRevision r = knowledge::testing::ValidWikiRevision(Sprintf("rev-%s-%d", id, n), id);
    r.revision = n;
    r.parent_revision_id = parent;
    r.source_ids = {source};
    r.evidence_ids = {"ev-" + source, "ev-" + source};
    r.title = "Old " + id;
    r.summary = "Summary";
    r.tags = {"old"};
    w.Add("wiki_revision", r);
    parent = r.id;
  }
  p = w.MustLoad<WikiPage>("wiki_page", id);
  p.current_revision_id = parent;
  w.Add("wiki_page", p);
  w.Commit();
}

TEST(WikiSchemaUpgrade, AnOldPageGainsAnImmutableUpgradeRevision) {
  WikiWorld w;
  w.AddSource("s1");
  BackfillAddOldPage(w, "p-old", "s1");
  WikiPage on_schema = WikiWorld::Page("p-current", "Current", {"s1"});
  w.AddPage(on_schema);
  WikiPage trashed = WikiWorld::Page("p-trashed", "Trashed", {"s1"});
  trashed.schema_id = "";
  trashed.lifecycle_state = "trashed";
  w.AddPage(trashed);
  w.Commit();
  const KnowledgeSchema schema = w.service().ActiveKnowledgeSchema().value();
  ASSERT_EQ(schema.version, 2);

  const uint64_t before = w.Sequence();
  EXPECT_EQ(w.MustBackfill(), 1);
  EXPECT_EQ(w.Sequence(), before + 1);
  const Time now = kWikiEditTime;
  const std::string rev_id = stableID("revision", {"p-old", "schema-upgrade", schema.id, "rev-p-old-3"});
  const std::string run_id = stableID("derivation", {"schema-upgrade", "p-old", rev_id});

  WikiRevision rev = w.MustLoad<WikiRevision>("wiki_revision", rev_id);
  EXPECT_EQ(rev.page_id, "p-old");
  EXPECT_EQ(rev.parent_revision_id, "rev-p-old-3");
  EXPECT_EQ(rev.revision, 4);
  EXPECT_EQ(rev.title, "Old p-old");
  EXPECT_EQ(rev.summary, "Summary");
  EXPECT_EQ(rev.tags, Strings{"old"});
  EXPECT_EQ(rev.evidence_ids, (Strings{"ev-s1", "ev-s1"}));  // the copy keeps them as they were
  EXPECT_EQ(rev.derivation_id, run_id);
  EXPECT_EQ(rev.schema_id, schema.id);
  EXPECT_EQ(rev.compiler_mode, "schema_upgrade");
  EXPECT_EQ(rev.editor, "Orvel Knowledge migration");
  EXPECT_EQ(rev.change_summary, "升级到自动整理规则 v2");
  EXPECT_EQ(rev.created_at, now);

  WikiPage page = w.MustLoad<WikiPage>("wiki_page", "p-old");
  EXPECT_EQ(page.current_revision_id, rev_id);
  EXPECT_EQ(page.schema_id, schema.id);
  EXPECT_EQ(page.page_kind, "reference");
  EXPECT_EQ(page.management_mode, "automatic");
  EXPECT_EQ(page.updated_at, now);

  DerivationRun run = w.MustLoad<DerivationRun>("derivation_run", run_id);
  EXPECT_EQ(run.input_snapshot_ids, Strings{"snap-s1"});
  EXPECT_EQ(run.evidence_ids, Strings{"ev-s1"});
  EXPECT_EQ(run.processor, "orvel-knowledge/schema-migration");
  EXPECT_EQ(run.processor_version, "1.0.0");
  EXPECT_EQ(run.prompt_template_hash, schema.prompt_template_hash);
  EXPECT_EQ(run.parameters, (std::map<std::string, std::string>{{"knowledge_schema_id", schema.id},
                                                                {"knowledge_schema_version", "2"}}));
  EXPECT_EQ(run.output_ids, (Strings{"p-old", rev_id}));
  EXPECT_EQ(run.output_hash, hashBytes("{\"page\":" + EncodePayload(page).value() +
                                       ",\"revision\":" + EncodePayload(rev).value() + "}"));
  EXPECT_EQ(run.replay_level, "bit_exact");
  EXPECT_EQ(run.started_at, now);
  EXPECT_EQ(run.finished_at, now);

  Relation rel = w.MustLoad<Relation>("relation", stableID("relation", {rev_id, "supersedes_revision", "rev-p-old-3"}));
  EXPECT_EQ(rel.from_id, rev_id);
  EXPECT_EQ(rel.to_id, "rev-p-old-3");
  EXPECT_EQ(rel.evidence_ids, Strings{"ev-s1"});
  EXPECT_EQ(rel.state, "confirmed");

  KnowledgeEvent ev = w.MustLoad<KnowledgeEvent>("knowledge_event", stableID("event", {"schema-upgrade", "p-old", schema.id}));
  EXPECT_EQ(ev.kind, "schema_changed");
  EXPECT_EQ(ev.summary, "知识页已升级到自动整理规则 v2");
  EXPECT_EQ(ev.object_ids, (Strings{"p-old", rev_id}));
  EXPECT_EQ(ev.source_ids, Strings{"s1"});
  EXPECT_EQ(ev.derivation_id, run_id);
  EXPECT_TRUE(w.store().OperationResult(stableID("op", {"schema-upgrade", "p-old", schema.id, "rev-p-old-3"})));

  // Trashed pages and pages on the schema stay as they were; a second run writes nothing.
  EXPECT_EQ(w.MustLoad<WikiPage>("wiki_page", "p-trashed").schema_id, "");
  EXPECT_EQ(w.MustLoad<WikiPage>("wiki_page", "p-current").current_revision_id, "rev-p-current");
  EXPECT_EQ(w.MustBackfill(), 0);
  EXPECT_EQ(w.Sequence(), before + 1);
}

TEST(WikiSchemaUpgrade, APageCitingNoStoredEvidenceStaysAndIsExaminedAgain) {
  WikiWorld w;
  w.AddSource("s1");
  WikiPage p = WikiWorld::Page("p-bare", "Bare", {"s1"});
  p.schema_id = "";
  w.AddPage(p);
  w.Commit();
  // Its revision cites nothing stored: no span, so nothing to rest the upgrade on.
  WikiRevision rev = w.MustLoad<WikiRevision>("wiki_revision", "rev-p-bare");
  ASSERT_TRUE(w.MustLoad<WikiRevision>("wiki_revision", "rev-p-bare").evidence_ids.size() == 1);
  const KnowledgeSchema schema = w.service().ActiveKnowledgeSchema().value();
  const uint64_t before = w.Sequence();
  auto left = upgradeWikiPageSchema(Context::Background(), w.service(), {}, w.MustLoad<WikiPage>("wiki_page", "p-bare"), schema);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_TRUE(left->id.empty());
  EXPECT_EQ(w.Sequence(), before);

  WikiPage unset = w.MustLoad<WikiPage>("wiki_page", "p-bare");
  unset.current_revision_id = " ";
  auto blank = upgradeWikiPageSchema(Context::Background(), w.service(), {}, unset, schema);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->id.empty());
  unset.current_revision_id = "rev-missing";
  auto missing = upgradeWikiPageSchema(Context::Background(), w.service(), {}, unset, schema);
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_TRUE(missing->id.empty());

  // Through the run: a revision without evidence ids leaves the page on its schema, run after run.
  WikiRevision second = knowledge::testing::ValidWikiRevision("rev-p-bare-2", "p-bare");
  second.revision = 2;
  second.parent_revision_id = rev.id;
  second.evidence_ids = {};
  w.Add("wiki_revision", second);
  WikiPage page = w.MustLoad<WikiPage>("wiki_page", "p-bare");
  page.current_revision_id = second.id;
  w.Add("wiki_page", page);
  w.Commit();
  const uint64_t stored = w.Sequence();
  EXPECT_EQ(w.MustBackfill(), 0);
  EXPECT_EQ(w.MustBackfill(), 0);
  EXPECT_EQ(w.Sequence(), stored);
  EXPECT_EQ(w.MustLoad<WikiPage>("wiki_page", "p-bare").schema_id, "");
}

// Legacy items: which are backfilled, and what their pages carry.
class WikiItemBackfillTest : public ::testing::Test {
 protected:
  WikiItemBackfillTest() {
    w.AddSource("s-shared", "Shared notes say tides rise twice a day.");
    w.AddSource("s-archived", "The old harbour closed in spring.");
    w.AddSource("s-extra", "Extra source text.");
    w.AddSource("s-blank", "Tides rise.      ", {"read", "index"}, "file", 11, 16);
    w.AddSource("s-covered", "Covered text here.");
    w.AddSource("s-other", "Text of another source.");
    w.AddPage(WikiWorld::Page("p-covered", "Covered", {"s-covered"}));

    w.Add("knowledge_item", WikiWorld::Item("i-newer", "Shared newer", {"s-shared", "s-extra"}, WorldTime(9)));
    w.Add("knowledge_item", WikiWorld::Item("i-older", "Shared older", {"s-shared"}, WorldTime(5)));
    KnowledgeItem archived = WikiWorld::Item("i-archived", "Harbour", {"s-archived"}, WorldTime(7));
    archived.lifecycle_state = "archived";
    archived.project_ids = {"proj-B", "proj-C"};
    archived.tags = {"harbour"};
    w.Add("knowledge_item", archived);
    w.Add("knowledge_item", WikiWorld::Item("i-blank", "Blank", {"s-blank"}, WorldTime(6)));
    w.Add("knowledge_item", WikiWorld::Item("i-covered", "Covered", {"s-covered"}, WorldTime(6)));
    KnowledgeItem trashed = WikiWorld::Item("i-trashed", "Trashed", {"s-other"}, WorldTime(6));
    trashed.lifecycle_state = "trashed";
    w.Add("knowledge_item", trashed);
    KnowledgeItem draft = WikiWorld::Item("i-draft", "Draft", {"s-other"}, WorldTime(6));
    draft.lifecycle_state = "draft";
    w.Add("knowledge_item", draft);
    KnowledgeItem crossed = WikiWorld::Item("i-crossed", "Crossed", {"s-other"}, WorldTime(6));
    crossed.evidence_ids = {"ev-s-extra"};  // a span of another source's snapshot
    w.Add("knowledge_item", crossed);
    KnowledgeItem bare = WikiWorld::Item("i-noevidence", "Bare", {"s-other"}, WorldTime(6));
    bare.evidence_ids = {};
    bare.assertion_state = "user_authored";
    w.Add("knowledge_item", bare);
    w.Commit();
  }
  WikiWorld w;
};

TEST_F(WikiItemBackfillTest, OnlyItemsWithoutAPageAndWithUsableEvidenceAreCompiled) {
  auto shared_before = w.store().Get("source", "s-shared");
  ASSERT_TRUE(shared_before) << shared_before.error().Text();
  EXPECT_EQ(w.MustBackfill(), 2);  // i-newer (for both of its sources) and i-archived
  EXPECT_EQ(BackfillPagesOf(w, "s-shared").size(), 1u);
  EXPECT_EQ(BackfillPagesOf(w, "s-extra").size(), 1u);
  EXPECT_EQ(BackfillPagesOf(w, "s-blank").size(), 0u);
  EXPECT_EQ(BackfillPagesOf(w, "s-other").size(), 0u);
  EXPECT_EQ(BackfillPagesOf(w, "s-covered").size(), 1u);
  EXPECT_TRUE(w.store().OperationResult(wikiBackfillOperationID("i-newer", "ev-s-shared", shared_before->object_hash)));
  EXPECT_FALSE(w.store().OperationResult(wikiBackfillOperationID("i-older", "ev-s-shared", shared_before->object_hash)));

  WikiPage shared = BackfillPagesOf(w, "s-shared").at(0);
  EXPECT_EQ(shared.source_ids, (Strings{"s-shared", "s-extra"}));
  EXPECT_EQ(shared.title, "Shared newer");
  EXPECT_EQ(shared.lifecycle_state, "active");
  WikiRevision rev = w.MustLoad<WikiRevision>("wiki_revision", shared.current_revision_id);
  EXPECT_EQ(rev.source_ids, shared.source_ids);
  for (const std::string& id : shared.claim_ids) {
    Claim c = w.MustLoad<Claim>("claim", id);
    EXPECT_EQ(c.source_ids, shared.source_ids);
  }

  // The source records its compile.
  Source src = w.MustLoad<Source>("source", "s-shared");
  EXPECT_EQ(src.processing_status, "compiled");
  EXPECT_EQ(src.text_status, "available");
  EXPECT_EQ(src.coverage, (SourceCoverage{.units_total = 1, .units_readable = 1, .units_compiled = 1, .failed_units = {}}));
  EXPECT_EQ(src.last_compiled_snapshot_id, "snap-s-shared");
  EXPECT_EQ(src.updated_at, kWikiEditTime);
  EXPECT_EQ(src.title, "Source s-shared");  // the rest as stored

  // An archived item's page and new claims take its states and projects.
  WikiPage harbour = BackfillPagesOf(w, "s-archived").at(0);
  EXPECT_EQ(harbour.lifecycle_state, "archived");
  EXPECT_EQ(harbour.project_ids, (Strings{"proj-B", "proj-C"}));
  ASSERT_FALSE(harbour.claim_ids.empty());
  for (const std::string& id : harbour.claim_ids) {
    Claim c = w.MustLoad<Claim>("claim", id);
    EXPECT_EQ(c.lifecycle_state, "archived");
    EXPECT_EQ(c.project_ids, (Strings{"proj-B", "proj-C"}));
  }
  // The item's own span was stored already and is not written again.
  EXPECT_EQ(w.MustLoad<EvidenceSpan>("evidence_span", "ev-s-archived").end, 33);

  const uint64_t done = w.Sequence();
  EXPECT_EQ(w.MustBackfill(), 0);
  EXPECT_EQ(w.Sequence(), done);
}

TEST(WikiItemBackfill, ValidSourceIDsKeepStoredSourcesOnceInOrder) {
  std::map<std::string, Source, std::less<>> sources;
  for (const char* id : {"s-a", "s-b"}) sources.emplace(id, knowledge::testing::WorldSource(id));
  const Strings ids = {" s-b", "s-gone", "", "s-a", "s-b"};
  EXPECT_EQ(validSourceIDs(ids, sources), (Strings{"s-b", "s-a"}));
  EXPECT_TRUE(validSourceIDs({}, sources).empty());
}

// Another writer changes the item's source while it is compiled: that item is left
// as it was and named in the run's failure (the store's precondition error), while
// the run goes on: the next item of the same source and the archived one get their
// pages, and the next run has nothing left to do.
TEST_F(WikiItemBackfillTest, ASourceChangedInBetweenLeavesThatItemAndTheRunGoesOn) {
  auto other = testing::OpenWikiService(w.state_dir());
  ASSERT_NE(other, nullptr);
  testing::HookClock clock(kWikiEditTime, [&] {
    Source s = w.MustLoad<Source>("source", "s-shared");
    s.title = "Renamed meanwhile";
    auto m = NewUpsert("source", s.id, s);
    ASSERT_TRUE(m) << m.error().Text();
    auto done = other->store().Commit(Context::Background(), {.operation_id = "", .reason = "rename", .mutations = {*m},
                                                              .preconditions = {}, .expected_sequence = 0});
    ASSERT_TRUE(done) << done.error().Text();
  });
  w.service().setClock(clock);
  const uint64_t before = w.Sequence();
  auto run = BackfillWikiProjections(Context::Background(), w.service());
  w.service().setClock(w.clock());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "knowledge object precondition failed");
  EXPECT_TRUE(wikiBackfillOnlyPartly(run.error()));
  const WikiBackfillProgress* progress = run.error().As<WikiBackfillProgress>();
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(progress->count, 2);
  ASSERT_EQ(progress->failures.size(), 1u);
  EXPECT_EQ(progress->failures[0].kind, "knowledge_item");
  EXPECT_EQ(progress->failures[0].id, "i-newer");
  EXPECT_EQ(progress->failures[0].title, "Shared newer");
  EXPECT_EQ(progress->failures[0].error.Text(), "knowledge object precondition failed");
  EXPECT_EQ(w.Sequence(), before + 3);  // the rename, i-older and i-archived
  const std::vector<WikiPage> shared = BackfillPagesOf(w, "s-shared");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].title, "Shared older");
  EXPECT_TRUE(BackfillPagesOf(w, "s-extra").empty()) << "nothing of the refused item was written";
  EXPECT_EQ(BackfillPagesOf(w, "s-archived").size(), 1u);
  EXPECT_EQ(w.MustLoad<Source>("source", "s-shared").processing_status, "compiled");
  EXPECT_EQ(w.MustLoad<Source>("source", "s-shared").title, "Renamed meanwhile");
  EXPECT_EQ(w.MustBackfill(), 0);
}

// A stopped run is not a partial one: a cancelled context ends it before any item,
// with nothing written and no failure of an item claimed.
TEST_F(WikiItemBackfillTest, ACancelledRunStopsAndIsNotTakenForAPartialOne) {
  auto schema = w.service().EnsureKnowledgeSchema(Context::Background());
  ASSERT_TRUE(schema) << schema.error().Text();
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.cancel();
  const uint64_t before = w.Sequence();
  auto run = BackfillWikiProjections(ctx.ctx, w.service());
  ASSERT_FALSE(run);
  EXPECT_FALSE(wikiBackfillOnlyPartly(run.error())) << run.error().Text();
  EXPECT_EQ(w.Sequence(), before);
  EXPECT_EQ(w.MustBackfill(), 2);
}

}  // namespace
}  // namespace kestrune::knowledge::search
