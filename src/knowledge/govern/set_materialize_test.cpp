/*
 * Evaluates knowledge sets on a real store and compares the outcome with what was committed. Tests
 * fill a SetsWorld with sources, items, pages and deletion jobs, save a set request, evaluate it,
 * and read back lists, counts and error text. The world counts the search pages a set asks for,
 * which shows both that a run stopped before searching and how many pages it took. The counter is
 * not reset between runs, so the tests that check it start from a new world. One test wraps the
 * search hook again to move the corpus in the middle of a run.
 */
#include "knowledge/govern/set_materialize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "knowledge/govern/sets_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

using testing::AddBirds;
using testing::SearchWorld;
using testing::SetsWorld;

// Uses EXPECT and an early return because ASSERT cannot be used in a function that returns a
// value. After a failed run the caller gets an empty set, so its own checks fail instead of
// reading a result that is not there.
KnowledgeSet MustComplete(SetsWorld& w, const KnowledgeSet& set) {
  auto got = w.Evaluate(set.id);
  EXPECT_TRUE(got) << got.error().Text();
  if (!got) return {};
  EXPECT_EQ(got->evaluation_state, "complete");
  // The returned set must be the committed one in every compared field, so a caller need not read
  // the store again.
  EXPECT_EQ(w.Stored(set.id), *got);
  return *got;
}

TEST(SetMaterialize, PinsAloneRunNoSearchAndCountTheirOwnSources) {
  SetsWorld w;
  AddBirds(w);
  KnowledgeSet set = MustComplete(w, w.Save({.name = "pins", .pinned_item_ids = {"item-heron", "item-kestrel"}}));
  EXPECT_EQ(w.pages.load(), 0);
  EXPECT_EQ(set.materialized_object_ids, (std::vector<std::string>{"item-heron", "item-kestrel"}));
  EXPECT_TRUE(set.materialized_claim_ids.empty());
  EXPECT_TRUE(set.materialized_evidence_ids.empty());
  EXPECT_EQ(set.evaluation_matched, 2);
  // item-heron rests on src-b and item-kestrel on src-a, so the two pins give two sources.
  EXPECT_EQ(set.evaluation_source_count, 2);
  EXPECT_EQ(set.evaluation_coverage, 1);
  EXPECT_EQ(set.evaluation_query_index, 0);
  EXPECT_TRUE(set.evaluation_cursor.empty());
  EXPECT_FALSE(set.cancel_requested);
  // The commit that stores the result takes a sequence of its own, so the set records the one
  // before it: evaluated at 7, the store then stands at 8. The search watermark checked next does
  // not move with that commit.
  EXPECT_EQ(set.last_evaluated_sequence, w.store().Status().sequence - 1);
  EXPECT_EQ(set.evaluation_watermark, w.Watermark());
}

TEST(SetMaterialize, ABarrierOrAStoppedSourceFailsTheRunBeforeAnySearch) {
  SetsWorld w;
  AddBirds(w);
  // Without "index" among its operations the source counts as stopped for a set, although reading
  // is still allowed.
  w.AddSource("src-stop", {"read"});
  w.Add("deletion_job", knowledge::testing::WorldJob("deletion-1", {"wiki-birds"}));
  w.Commit();
  struct Case {
    const char* name;
    KnowledgeSetRequest request;
    std::string want;
  } cases[] = {
      {"pinned page behind a barrier",
       {.name = "n", .query = "kestrel", .pinned_page_ids = {"wiki-birds"}},
       "knowledge set object wiki-birds is behind an active deletion barrier"},
      {"source without index", {.name = "n", .query = "kestrel", .source_ids = {"src-stop"}},
       "knowledge set source src-stop is stopped"},
  };
  for (const Case& c : cases) {
    KnowledgeSet saved = w.Save(c.request);
    auto got = w.Evaluate(saved.id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    // The error carries the failed set, so a caller can show its state without another read.
    const KnowledgeSet* failed = got.error().As<KnowledgeSet>();
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->evaluation_state, "failed") << c.name;
    EXPECT_EQ(w.Stored(saved.id).evaluation_error, c.want) << c.name;
    // Both requests have a query that would match, so a count of zero shows that the refusal came
    // before the search and not that there was nothing to search for.
    EXPECT_EQ(w.pages.load(), 0) << c.name;
  }
}

TEST(SetMaterialize, SearchHitsGiveTheirObjectsOrTheirClaimsWithEvidence) {
  SetsWorld w;
  AddBirds(w);
  KnowledgeSet set = MustComplete(w, w.Save({.name = "k", .query = "kestrel"}));
  const std::set<std::string> objects(set.materialized_object_ids.begin(), set.materialized_object_ids.end());
  // What the search of the term answers, read as materialisation reads a page.
  search::SearchRequest r;
  r.query = "kestrel";
  r.scope = "all_knowledge";
  // The limit is the page size of a set's run, and the few birds fit on one such page, so a single
  // search gives the whole expected answer.
  r.limit = kKnowledgeSetSearchPage;
  auto answer = search::Search(w.service(), r);
  ASSERT_TRUE(answer) << answer.error().Text();
  std::set<std::string> want;
  for (const search::SearchHit& hit : answer->hits) {
    // A hit without claims stands for itself, as item-kestrel does; the hit on wiki-birds is
    // replaced by claim-kestrel.
    if (hit.claim_ids.empty()) want.insert(hit.object_id);
    want.insert(hit.claim_ids.begin(), hit.claim_ids.end());
  }
  EXPECT_EQ(objects, want);
  // The named checks keep the comparison above from passing on two empty sets.
  EXPECT_TRUE(objects.contains("item-kestrel-b"));
  EXPECT_FALSE(objects.contains("wiki-birds")) << "a page hit with claims adds its claims, not itself";
  EXPECT_TRUE(objects.contains("claim-kestrel"));
  EXPECT_EQ(set.materialized_claim_ids, (std::vector<std::string>{"claim-kestrel"}));
  const std::set<std::string> evidence(set.materialized_evidence_ids.begin(), set.materialized_evidence_ids.end());
  // The only claim comes from src-a, so ev-src-b is there because of item-kestrel-b, which rests
  // on src-b.
  EXPECT_EQ(evidence, (std::set<std::string>{"ev-src-a", "ev-src-b"}));
  EXPECT_EQ(set.evaluation_source_count, 2);
  EXPECT_EQ(set.evaluation_coverage, 1);

  KnowledgeSet none = MustComplete(w, w.Save({.name = "none", .query = "zzqqxx"}));
  EXPECT_TRUE(none.materialized_object_ids.empty());
  // A search without matches is still a finished one, so coverage is 1 and not 0.
  EXPECT_EQ(none.evaluation_coverage, 1);
}

TEST(SetMaterialize, ASourceTakesInEveryPageAndItemOnItUnlessSomethingOfItIsBeingDeleted) {
  SetsWorld w;
  w.AddSource("src-a");
  w.AddSource("src-gone");
  for (const char* state : {"active", "archived", "trashed", "draft"}) {
    KnowledgeItem item = SearchWorld::Item(std::string("item-") + state, "Notes", "plain text", {"src-a"});
    item.lifecycle_state = state;
    // The set asks for a source and names no project, so a foreign project must not keep the item
    // out.
    item.project_ids = {"proj-other"};
    w.Add("knowledge_item", item);
  }
  // One barred source is enough to leave the item out, even though its other source is the one
  // asked for.
  w.Add("knowledge_item", SearchWorld::Item("item-two-sources", "Notes", "text", {"src-a", "src-gone"}));
  w.Add("knowledge_item", SearchWorld::Item("item-elsewhere", "Notes", "text", {"src-gone"}));
  WikiPage page = SearchWorld::Page("wiki-a", "Page", {"src-a"});
  page.lifecycle_state = "archived";
  w.AddPage(page, {SearchWorld::MakeClaim("claim-a", "wiki-a", "a", "is", "b", "src-a")});
  // Neither this page nor its source is barred, only its claim, and that alone keeps the page out.
  w.AddPage(SearchWorld::Page("wiki-claim-gone", "Page", {"src-a"}),
            {SearchWorld::MakeClaim("claim-gone", "wiki-claim-gone", "c", "is", "d", "src-a")});
  w.Commit();
  w.Add("deletion_job", knowledge::testing::WorldJob("deletion-1", {"src-gone", "claim-gone"}));
  w.Commit();
  KnowledgeSet set = MustComplete(w, w.Save({.name = "by source", .source_ids = {"src-a"}}));
  const std::set<std::string> objects(set.materialized_object_ids.begin(), set.materialized_object_ids.end());
  // Selected by source, wiki-a is listed itself and claim-a is not, the reverse of what a search
  // hit does.
  EXPECT_EQ(objects, (std::set<std::string>{"wiki-a", "item-active", "item-archived", "item-trashed", "item-draft"}));
}

TEST(SetMaterialize, AChangeAfterTheLastPageFailsTheRunWithTheListsItBeganWith) {
  SetsWorld w;
  AddBirds(w);
  std::atomic<bool> move_after_page{false};
  SetsWorld* world = &w;
  // The adjustment runs after the world has put its counting hook in place, so inner is that hook
  // and pages are still counted.
  w.Reopen([&, world](ServiceHooks& h) {
    h.search = [inner = h.search, &move_after_page, world](Service& s, const SetSearchRequest& r) {
      auto page = inner(s, r);
      // The exchange disarms the flag as it reads it, so one page triggers one commit. The commit
      // comes after inner has answered, so the page itself is sound and only the check that
      // follows it can notice the move.
      if (move_after_page.exchange(false)) {
        world->AddItem("item-after", "After", "after the last page", {"src-b"});
        world->Commit();
      }
      return page;
    };
  });
  const KnowledgeSet set = w.Save({.name = "one term", .query = "kestrel"});
  // Armed after the save, so that the page which uses up the flag belongs to the evaluation below.
  move_after_page = true;
  auto got = w.Evaluate(set.id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), std::string(kKnowledgeSetWatermarkMoved));
  KnowledgeSet stored = w.Stored(set.id);
  EXPECT_EQ(stored.evaluation_state, "failed");
  EXPECT_EQ(stored.evaluation_error, std::string(kKnowledgeSetWatermarkMoved));
  EXPECT_TRUE(stored.materialized_object_ids.empty());
  // A sequence of zero marks a set that has never completed; the failure must not stamp it.
  EXPECT_EQ(stored.last_evaluated_sequence, 0u);

  // A set that completed before keeps its last lists through such a failure.
  const KnowledgeSet done = MustComplete(w, w.Save({.name = "done", .query = "heron"}));
  ASSERT_TRUE(BeginKnowledgeSetEvaluation(Context::Background(), w.service(), done.id, true));
  // This item matches "heron", so lists written by the failed run would differ from the old ones.
  w.AddItem("item-stale", "Stale", "a heron later", {"src-b"});
  w.Commit();
  move_after_page = true;
  ASSERT_FALSE(w.Evaluate(done.id));
  EXPECT_EQ(w.Stored(done.id).materialized_object_ids, done.materialized_object_ids);
  EXPECT_EQ(w.Stored(done.id).evaluation_state, "failed");
}

TEST(SetMaterialize, SourceCollectionSkipsAMissingSpan) {
  SetsWorld w;
  AddBirds(w);
  KnowledgeSet set;
  set.materialized_object_ids = {"item-heron", "claim-kestrel", "object-gone"};
  set.materialized_evidence_ids = {"ev-none", "ev-src-a"};
  auto got = knowledgeSetMaterializedSourceIDs(w.service(), set);
  ASSERT_TRUE(got) << got.error().Text();
  // The order is that of first sight, not sorted: item-heron gives src-b, then claim-kestrel gives
  // src-a. ev-src-a names src-a again and adds nothing, while object-gone and ev-none are passed
  // over without an error.
  EXPECT_EQ(*got, (std::vector<std::string>{"src-b", "src-a"}));
}

TEST(SetMaterialize, AThousandMatchesAreGatheredOverPagesOfFiveHundredEachOnce) {
  // The paging is tested, not the flushes of a commit of a thousand items.
  ScopedEnv tmpdir("TMPDIR", fileutil::testing::MemoryTempDir());
  // Built after TMPDIR is set, because the world makes its directory in its constructor.
  SetsWorld w;
  w.AddSource("src-a");
  for (int i = 0; i < 1234; ++i) {
    w.AddItem("item-" + std::to_string(i), "Note " + std::to_string(i), "merlin sighting " + std::to_string(i),
              {"src-a"});
  }
  w.Commit();
  KnowledgeSet set = MustComplete(w, w.Save({.name = "merlins", .query = "merlin"}));
  // 1234 matches at 500 a page are 500, 500 and 234, so three pages.
  EXPECT_EQ(w.pages.load(), 3);
  EXPECT_EQ(set.materialized_object_ids.size(), 1234u);
  EXPECT_EQ(set.evaluation_matched, 1234);
  EXPECT_EQ(set.evaluation_coverage, 1);
}

}  // namespace
}  // namespace kestrune::knowledge::govern
