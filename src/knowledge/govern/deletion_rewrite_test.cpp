/*
 * Checks the rewriting of records that survive a deletion, from the small list and text helpers up
 * to whole items, claims, pages, sets, entities, relations, conflicts and grants. Most cases build
 * a small in-memory world of sources, snapshots and spans, pass a scope over it to a rewrite
 * function and compare the returned record with the stored one. Claims have to be rewritten and
 * put back into the index before a page is rewritten, because the page's body and revision
 * evidence are read from that index. The last test commits a rewritten claim, page and revision to
 * a store and reads the page and revision back.
 */
#include "knowledge/govern/deletion_rewrite.h"

#include <gtest/gtest.h>

#include "knowledge/service_test_world.h"

namespace kestrune::knowledge::govern {
namespace {

using knowledge::testing::ServiceWorld;
using knowledge::testing::ValidClaim;
using knowledge::testing::ValidKnowledgeItem;
using knowledge::testing::ValidWikiPage;
using knowledge::testing::WorldSnapshot;
using knowledge::testing::WorldSource;
using knowledge::testing::WorldSpan;
using Strings = std::vector<std::string>;

// The scope's time in these tests. Rewritten records are expected to carry exactly this value in
// updated_at, so no test depends on the clock.
const Time kRewriteAt = Time::Date(2026, 5, 2, 8, 30, 0, 0);

// Three sources over two lineages (src-a and src-a2 share one), each with one
// snapshot; src-b's material is what the deletion removes.
class RewriteFixture {
 public:
  // Span ranges are half-open byte offsets into the snapshot content. The first sentence of src-a
  // is 27 bytes, so ev-a1 is [0, 27) and ev-a2 starts at the line feed and ends at 48, the
  // content's full length. Changing a content string means recounting these numbers.
  RewriteFixture() {
    AddSource("src-a", "  Field guide ", "lineage-1", "Kestrels hover over fields.\nThey dive for voles.");
    AddSource("src-a2", "Second copy", "lineage-1", "Kestrels hover over fields.");
    AddSource("src-b", "Deleted notes", "lineage-2", "Herons wade at dawn.");
    AddSpan("ev-a1", "snap-src-a", 0, 27);   // "Kestrels hover over fields."
    AddSpan("ev-a2", "snap-src-a", 27, 48);  // "\nThey dive for voles."
    AddSpan("ev-a2dup", "snap-src-a2", 0, 27);
    AddSpan("ev-b", "snap-src-b", 0, 19);
    // Starts inside the 48-byte content but ends far past it, so it shows whether a range that
    // does not fit is dropped or clipped.
    AddSpan("ev-wide", "snap-src-a", 10, 400);
    AddSpan("ev-backwards", "snap-src-a", 9, 3);
    // claim-b and item-newer have no record in the fixture. They are here so that tests can refer
    // to a deleted claim or item by id alone.
    closure = {"src-b", "snap-src-b", "ev-b", "claim-b", "item-newer"};
  }

  // Files the snapshot under "snap-" plus the source id, which is the name the AddSpan calls rely
  // on.
  void AddSource(const std::string& id, std::string title, std::string lineage, std::string content) {
    Source s = WorldSource(id);
    s.title = std::move(title);
    s.lineage_id = std::move(lineage);
    sources[id] = s;
    snapshots["snap-" + id] = WorldSnapshot("snap-" + id, id, std::move(content));
  }
  // The source must be added first: indexing the map with an unknown snapshot id would quietly
  // insert an empty snapshot. Only the range is changed after WorldSpan builds the record, so a
  // test that needs a span_hash matching the new range sets it itself.
  void AddSpan(const std::string& id, const std::string& snap, int64_t start, int64_t end) {
    EvidenceSpan e = WorldSpan(id, snapshots[snap]);
    e.start = start;
    e.end = end;
    spans[id] = e;
  }
  // The scope holds pointers into this fixture, not copies. The fixture must outlive it, and a
  // later change to the closure or an index is visible through a scope taken earlier.
  DeletionRewriteScope scope() const {
    return {.closure = &closure,
            .sources = &sources,
            .snapshots = &snapshots,
            .spans = &spans,
            .claims = &claims,
            .now = kRewriteAt};
  }

  DeletionClosureSet closure;
  RecordIndex<Source> sources;
  RecordIndex<Snapshot> snapshots;
  RecordIndex<EvidenceSpan> spans;
  // Left empty by the constructor. A test that rewrites a page fills it with claims that have
  // already been rewritten.
  RecordIndex<Claim> claims;
};

TEST(DeletionRewriteLists, FilterAgainstTheClosure) {
  const DeletionClosureSet closure = {"x", "y"};
  struct Case {
    Strings ids;
    bool any, all;
    Strings without;
  } cases[] = {
      {{}, false, false, {}},
      {{"a", "b", "a"}, false, false, {"a", "b", "a"}},
      {{"x", "a", "x", "a"}, true, false, {"a", "a"}},
      {{"x", "y", "x"}, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    EXPECT_EQ(anyDeleted(c.ids, closure), c.any);
    // The empty list expects false here, although "every id is deleted" would hold trivially for
    // it. An object that never named any id is thus told apart from one that lost all of them.
    EXPECT_EQ(allDeleted(c.ids, closure), c.all);
    // Filtering keeps order and repeats: x, a, x, a becomes a, a.
    EXPECT_EQ(withoutDeleted(c.ids, closure), c.without);
  }
}

TEST(DeletionRewriteTexts, SupportCountsDistinctLineagesOfTheSourcesFound) {
  RewriteFixture f;
  // Three ids but one lineage: src-a and src-a2 both carry lineage-1, and the repeated src-a adds
  // nothing.
  EXPECT_EQ(supportForSources(Strings{"src-a", "src-a2", "src-a"}, f.sources), "single_lineage");
  // src-b counts here although the fixture's closure holds it. The function is given no closure,
  // so a caller has to filter the ids before asking for support.
  EXPECT_EQ(supportForSources(Strings{"src-a2", "src-b"}, f.sources), "multi_lineage");
  EXPECT_EQ(supportForSources(Strings{"src-gone"}, f.sources), "unsupported");
  EXPECT_EQ(supportForSources(Strings{}, f.sources), "unsupported");
}

TEST(DeletionRewriteTexts, TitleIsTheFirstNonBlankSourceTitleAsStored) {
  RewriteFixture f;
  f.sources["src-blank"] = WorldSource("src-blank");
  f.sources["src-blank"].title = " \t ";
  // src-gone is not in the index and src-blank holds only white space, so src-a wins and src-a2 is
  // not used. Trimming serves the blank check alone; the title comes back with its outer spaces.
  EXPECT_EQ(survivingKnowledgeTitle(Strings{"src-gone", "src-blank", "src-a", "src-a2"}, f.sources, "fb"),
            "  Field guide ");
  // Comparing with the literal also pins the stored wording behind kSurvivingItemTitle.
  EXPECT_EQ(survivingKnowledgeTitle(Strings{"src-blank", "src-gone"}, f.sources, kSurvivingItemTitle),
            "保留知识");
}

TEST(DeletionRewriteTexts, EvidenceTextKeepsFittingSurvivingPiecesOnce) {
  RewriteFixture f;
  // Built from a real snapshot and then pointed at a missing one, so that the failed snapshot
  // lookup is what excludes it.
  f.spans["ev-orphan"] = WorldSpan("ev-orphan", f.snapshots["snap-src-a"]);
  f.spans["ev-orphan"].snapshot_id = "snap-missing";
  f.spans["ev-blank"] = WorldSpan("ev-blank", f.snapshots["snap-src-a"]);
  f.spans["ev-blank"].start = 27;
  f.spans["ev-blank"].end = 28;  // the line feed alone
  struct Case {
    const char* name;
    Strings ids;
    std::string want;
  } cases[] = {
      {"pieces in order, trimmed", {"ev-a2", "ev-a1"}, "They dive for voles.\n\nKestrels hover over fields."},
      {"equal pieces once", {"ev-a1", "ev-a2dup", "ev-a1"}, "Kestrels hover over fields."},
      {"deleted span, deleted or missing snapshot", {"ev-b", "ev-orphan", "ev-unknown"}, ""},
      {"ranges outside the content or backwards", {"ev-wide", "ev-backwards"}, ""},
      {"a blank piece", {"ev-blank"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces are compared by trimmed text, not by span id: ev-a1 and ev-a2dup come from different
    // snapshots but yield one sentence. A range that does not fit is dropped whole, so ev-wide
    // does not contribute the part from byte 10 to 48.
    EXPECT_EQ(survivingEvidenceText(c.ids, f.spans, f.snapshots, f.closure), c.want);
  }
  // A span whose own id survives but whose snapshot is deleted contributes nothing.
  f.spans["ev-on-b"] = WorldSpan("ev-on-b", f.snapshots["snap-src-b"]);
  // snap-src-b is still in the index with its content, so a lookup alone would succeed. The
  // closure check on the snapshot id is what keeps the text out.
  EXPECT_EQ(survivingEvidenceText(Strings{"ev-on-b"}, f.spans, f.snapshots, f.closure), "");
}

TEST(DeletionRewriteTexts, ClaimTextAndPageEvidenceFollowTheClaimsFound) {
  RewriteFixture f;
  f.claims["c1"] = ValidClaim("c1");
  f.claims["c1"].value = "  Kestrels hover. ";
  // The padded " ev-a2 " here and the empty id in c2 exercise the cleaning of evidence ids.
  f.claims["c1"].evidence_ids = {"ev-a1", " ev-a2 "};
  f.claims["c2"] = ValidClaim("c2");
  f.claims["c2"].value = "Kestrels hover.";
  f.claims["c2"].evidence_ids = {"ev-a2", "", "ev-a2dup"};
  f.claims["c3"] = ValidClaim("c3");
  f.claims["c3"].value = " ";
  // c1 trims to the same text as c2, the unknown id is skipped and the blank c3 adds neither text
  // nor a separator, so one sentence remains.
  EXPECT_EQ(survivingClaimText(Strings{"c1", "gone", "c3", "c2"}, f.claims), "Kestrels hover.");
  f.claims["c3"].value = "They dive.";
  EXPECT_EQ(survivingClaimText(Strings{"c3", "c1"}, f.claims), "They dive.\n\nKestrels hover.");
  // Order follows the claim list, so c2 comes first with ev-a2 and ev-a2dup, its empty id dropped.
  // Then c1 adds ev-a1, while its " ev-a2 " trims to an id already taken.
  EXPECT_EQ(survivingPageEvidence(Strings{"c2", "gone", "c1"}, f.claims),
            (Strings{"ev-a2", "ev-a2dup", "ev-a1"}));
}

TEST(DeletionRewriteItem, RebuildsTextsFromSurvivingEvidence) {
  RewriteFixture f;
  KnowledgeItem stored = ValidKnowledgeItem("item-1");
  stored.source_ids = {"src-b", "src-a", "src-a2"};
  stored.evidence_ids = {"ev-b", "ev-a1", "ev-a2dup"};
  stored.derivation_id = "run-untouched";
  stored.tags = {"birds"};
  // item-newer is in the closure, so this link would dangle after the deletion.
  stored.superseded_by = "item-newer";
  stored.validity_state = "superseded";
  KnowledgeItem got = rewriteSurvivingItem(stored, f.scope());
  EXPECT_EQ(got.source_ids, (Strings{"src-a", "src-a2"}));
  EXPECT_EQ(got.evidence_ids, (Strings{"ev-a1", "ev-a2dup"}));
  // Cleared although "run-untouched" is not in the closure: a rebuilt text no longer comes from
  // the run that the stored item named.
  EXPECT_EQ(got.derivation_id, "");
  EXPECT_EQ(got.superseded_by, "");
  // Follows from the cleared superseded_by: with its successor deleted, the item counts as current
  // again.
  EXPECT_EQ(got.validity_state, "current");
  // src-b stood first in the stored list, but the title is taken from the filtered list, which
  // starts with src-a.
  EXPECT_EQ(got.title, "  Field guide ");
  // Two evidence ids survive, yet the body holds one sentence because both spans give the same
  // text.
  EXPECT_EQ(got.body, "Kestrels hover over fields.");
  EXPECT_EQ(got.summary, "Kestrels hover over fields.");
  EXPECT_TRUE(got.tags.empty());
  EXPECT_EQ(got.support_state, "single_lineage");
  EXPECT_EQ(got.updated_at, kRewriteAt);
  EXPECT_EQ(got.created_at, stored.created_at);
  EXPECT_EQ(got.kind, stored.kind);

  // A superseding item that survives keeps its place.
  stored.superseded_by = "item-other";
  EXPECT_EQ(rewriteSurvivingItem(stored, f.scope()).superseded_by, "item-other");
  EXPECT_EQ(rewriteSurvivingItem(stored, f.scope()).validity_state, "superseded");

  // Nothing usable left: the fallback title, no body, no summary, unsupported.
  stored.source_ids = {"src-b"};
  stored.evidence_ids = {"ev-b"};
  got = rewriteSurvivingItem(stored, f.scope());
  EXPECT_EQ(got.title, "保留知识");
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.summary, "");
  EXPECT_EQ(got.support_state, "unsupported");
}

TEST(DeletionRewriteItem, LongBodySummaryIsCutAt120Characters) {
  RewriteFixture f;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "鸟 类\t ";  // 4 runes a group once white space collapses
  // Replaces the content under the fixture's own spans, so ev-a1 and ev-a2 no longer mark
  // sentences here. The test uses ev-long instead.
  f.snapshots["snap-src-a"].content = text;
  // The end is a byte count, while the summary limit counts characters. Each group is 9 bytes, so
  // 40 groups make 360 bytes.
  f.AddSpan("ev-long", "snap-src-a", 0, static_cast<int64_t>(text.size()));
  KnowledgeItem stored = ValidKnowledgeItem("item-long");
  stored.source_ids = {"src-a"};
  stored.evidence_ids = {"ev-long"};
  KnowledgeItem got = rewriteSurvivingItem(stored, f.scope());
  std::string want;
  // Collapsed, the body has 40 groups of 4 runes, well over the limit. The cut at 120 falls after
  // 30 groups, on a blank; trimming leaves 119 runes before the ellipsis is added.
  for (int i = 0; i < 30; ++i) want += "鸟 类 ";  // the first 120 runes
  want.pop_back();                                // whose last blank is trimmed
  EXPECT_EQ(got.summary, want + "…");
}

TEST(DeletionRewriteUserAuthored, TextsStayWhileListsSupportAndTimesChange) {
  RewriteFixture f;
  KnowledgeItem item = ValidKnowledgeItem("item-user");
  item.assertion_state = "user_authored";
  item.tags = {"mine"};
  item.source_ids = {"src-b", "src-a"};
  item.evidence_ids = {"ev-b"};
  KnowledgeItem got_item = rewriteSurvivingItem(item, f.scope());
  EXPECT_EQ(std::tie(got_item.title, got_item.body, got_item.summary, got_item.tags),
            std::tie(item.title, item.body, item.summary, item.tags));
  EXPECT_EQ(got_item.source_ids, Strings{"src-a"});
  EXPECT_TRUE(got_item.evidence_ids.empty());
  // Support is counted from the remaining sources, not from evidence, so the item stays
  // single_lineage even though its evidence list is now empty.
  EXPECT_EQ(got_item.support_state, "single_lineage");
  EXPECT_EQ(got_item.updated_at, kRewriteAt);

  Claim claim = ValidClaim("claim-user");
  claim.assertion_state = "user_authored";
  claim.source_ids = {"src-b", "src-a"};
  claim.evidence_ids = {"ev-b", "ev-a1"};
  Claim got_claim = rewriteSurvivingClaim(claim, f.scope());
  EXPECT_EQ(std::tie(got_claim.subject, got_claim.predicate, got_claim.value, got_claim.qualifiers,
                     got_claim.speaker_roles),
            std::tie(claim.subject, claim.predicate, claim.value, claim.qualifiers, claim.speaker_roles));
  EXPECT_EQ(got_claim.evidence_ids, Strings{"ev-a1"});
  // ev-a1 still backs the claim, so its lifecycle is left alone. The next case removes that last
  // piece of evidence.
  EXPECT_EQ(got_claim.lifecycle_state, claim.lifecycle_state);
  // Left without evidence, the user's claim is archived with its texts.
  claim.evidence_ids = {"ev-b"};
  got_claim = rewriteSurvivingClaim(claim, f.scope());
  EXPECT_EQ(got_claim.lifecycle_state, "archived");
  EXPECT_EQ(got_claim.value, claim.value);

  WikiPage page = ValidWikiPage("wiki-user");
  page.assertion_state = "user_authored";
  page.tags = {"mine"};
  page.source_ids = {"src-b", "src-a"};
  SurvivingPage got_page = rewriteSurvivingPage(page, f.scope());
  EXPECT_EQ(std::tie(got_page.page.title, got_page.page.body, got_page.page.summary, got_page.page.tags),
            std::tie(page.title, page.body, page.summary, page.tags));
  // A user-authored page also gets a redaction revision. It carries the kept texts and tags, so
  // page and current revision agree.
  EXPECT_EQ(got_page.revision.body, page.body);
  EXPECT_EQ(got_page.revision.title, page.title);
  EXPECT_EQ(got_page.revision.tags, page.tags);
  EXPECT_EQ(got_page.page.updated_at, kRewriteAt);
}

TEST(DeletionRewriteClaim, RebuildsSubjectPredicateAndValue) {
  RewriteFixture f;
  Claim stored = ValidClaim("claim-1");
  // src-gone is neither in the closure nor in the source index, which separates the two lookups:
  // the list filter consults the closure and keeps the id, while support needs the record and
  // finds none.
  stored.source_ids = {"src-b", "src-gone"};
  stored.evidence_ids = {"ev-b", "ev-a2"};
  stored.superseded_by = "claim-b";
  stored.validity_state = "superseded";
  stored.derivation_id = "run-1";
  Claim got = rewriteSurvivingClaim(stored, f.scope());
  EXPECT_EQ(got.subject, "保留陈述");
  EXPECT_EQ(got.predicate, "内容");
  // ev-a2 begins with a line feed, which trimming removes.
  EXPECT_EQ(got.value, "They dive for voles.");
  EXPECT_TRUE(got.qualifiers.empty());
  EXPECT_TRUE(got.speaker_roles.empty());
  EXPECT_EQ(got.source_ids, Strings{"src-gone"});
  EXPECT_EQ(got.support_state, "unsupported");
  EXPECT_EQ(got.superseded_by, "");
  EXPECT_EQ(got.validity_state, "current");
  EXPECT_EQ(got.derivation_id, "");
  // One piece of evidence remains, so the claim is not archived even though its support has
  // dropped to unsupported.
  EXPECT_EQ(got.lifecycle_state, stored.lifecycle_state);
  EXPECT_EQ(got.updated_at, kRewriteAt);
}

TEST(DeletionRewritePage, BodyComesFromTheRewrittenClaimsAndTheRevisionIsStable) {
  RewriteFixture f;
  Claim stored = ValidClaim("claim-a");
  stored.source_ids = {"src-a"};
  stored.evidence_ids = {"ev-b", "ev-a1"};
  stored.value = "stale value quoting the deleted notes";
  // Storing the rewritten claim replaces the stale value. If the stored claim were indexed
  // instead, the page body would repeat text from the deleted notes.
  f.claims["claim-a"] = rewriteSurvivingClaim(stored, f.scope());

  WikiPage page = ValidWikiPage("wiki-birds");
  page.source_ids = {"src-a", "src-b"};
  page.claim_ids = {"claim-a", "claim-b"};
  page.entity_ids = {"entity-1"};
  page.tags = {"birds"};
  page.last_lint_report_id = "lint-1";
  page.conflict_state = "suspected";
  page.schema_id = "schema-1";
  SurvivingPage got = rewriteSurvivingPage(page, f.scope());
  EXPECT_EQ(got.page.source_ids, Strings{"src-a"});
  EXPECT_EQ(got.page.claim_ids, Strings{"claim-a"});
  // entity-1 is not in the closure, so the reference stays.
  EXPECT_EQ(got.page.entity_ids, Strings{"entity-1"});
  EXPECT_EQ(got.page.last_lint_report_id, "");
  EXPECT_EQ(got.page.title, "  Field guide ");
  EXPECT_EQ(got.page.body, "Kestrels hover over fields.");
  EXPECT_EQ(got.page.summary, "Kestrels hover over fields.");
  EXPECT_TRUE(got.page.tags.empty());
  // The stored page said "suspected"; the rewrite resets this state together with the lint report
  // id.
  EXPECT_EQ(got.page.conflict_state, "clear");
  EXPECT_EQ(got.page.support_state, "single_lineage");
  EXPECT_EQ(got.page.slug, page.slug);
  EXPECT_EQ(got.page.created_at, page.created_at);

  const WikiRevision& rev = got.revision;
  // The id is built from the page id and the surviving source and claim ids. Title, body and time
  // are not part of it, which is why repeating the rewrite yields the same id.
  EXPECT_EQ(rev.id, stableID("revision", {"deletion-redaction", "wiki-birds", "src-a", "claim-a"}));
  EXPECT_EQ(got.page.current_revision_id, rev.id);
  EXPECT_EQ(rev.page_id, "wiki-birds");
  // The redaction revision starts a chain of its own, with no parent and number 1, whatever
  // revision the stored page pointed at.
  EXPECT_EQ(rev.parent_revision_id, "");
  EXPECT_EQ(rev.revision, 1);
  EXPECT_EQ(std::tie(rev.title, rev.summary, rev.body),
            std::tie(got.page.title, got.page.summary, got.page.body));
  EXPECT_EQ(rev.source_ids, Strings{"src-a"});
  // Gathered from the rewritten claim-a, whose ev-b was already filtered out. A claim index with
  // unrewritten claims would bring the deleted id back into the revision.
  EXPECT_EQ(rev.evidence_ids, Strings{"ev-a1"});
  EXPECT_EQ(rev.derivation_id, "");
  EXPECT_EQ(rev.schema_id, "schema-1");
  EXPECT_EQ(rev.compiler_mode, "deletion_redaction");
  EXPECT_EQ(rev.editor, "kestrune-deletion");
  EXPECT_EQ(rev.change_summary, "移除已删除来源及其派生内容");
  EXPECT_EQ(rev.created_at, kRewriteAt);

  // The same survivors at another time and from another stored form name the same revision.
  RewriteFixture later;
  // The new fixture starts without claims, so the rewritten ones are copied over for the page to
  // find.
  later.claims = f.claims;
  page.title = "Renamed";
  DeletionRewriteScope scope = later.scope();
  scope.now = kRewriteAt.Add(std::chrono::hours(5));
  EXPECT_EQ(rewriteSurvivingPage(page, scope).revision.id, rev.id);
  // Other survivors, another id; the list separator keeps "a:b","c" apart from "a","b:c".
  EXPECT_NE(deletionRevisionID("wiki-birds", Strings{"src-a"}, Strings{}), rev.id);
  // Both calls flatten to p, a, b, c and differ only in where the sources end and the claims
  // begin, so the id must encode that boundary.
  EXPECT_NE(deletionRevisionID("p", Strings{"a", "b"}, Strings{"c"}),
            deletionRevisionID("p", Strings{"a"}, Strings{"b", "c"}));
}

TEST(DeletionRewriteOthers, SetsEntitiesRelationsConflictsAndGrants) {
  RewriteFixture f;
  KnowledgeSet set;
  set.id = "set-1";
  set.query = "birds";
  set.include = {"src-b"};
  set.pinned_item_ids = {"item-newer", "item-1"};
  set.pinned_page_ids = {"wiki-1"};
  set.source_ids = {"src-a", "src-b"};
  set.materialized_object_ids = {"claim-b", "item-1"};
  set.materialized_claim_ids = {"claim-b"};
  set.materialized_evidence_ids = {"ev-b", "ev-a1"};
  set.evaluation_state = "complete";
  KnowledgeSet got_set = rewriteSurvivingSet(set, f.scope());
  EXPECT_EQ(got_set.pinned_item_ids, Strings{"item-1"});
  EXPECT_EQ(got_set.pinned_page_ids, Strings{"wiki-1"});
  EXPECT_EQ(got_set.source_ids, Strings{"src-a"});
  EXPECT_EQ(got_set.materialized_object_ids, Strings{"item-1"});
  // Losing its last claim leaves the list empty, and the set's evaluation_state still stays
  // "complete".
  EXPECT_TRUE(got_set.materialized_claim_ids.empty());
  EXPECT_EQ(got_set.materialized_evidence_ids, Strings{"ev-a1"});
  EXPECT_EQ(got_set.include, set.include);  // terms, not ids
  EXPECT_EQ(got_set.evaluation_state, "complete");
  EXPECT_EQ(got_set.updated_at, kRewriteAt);

  Entity entity = knowledge::testing::ValidEntity("entity-1");
  entity.source_ids = {"src-b", "src-a"};
  Entity got_entity = rewriteSurvivingEntity(entity, f.scope());
  EXPECT_EQ(got_entity.source_ids, Strings{"src-a"});
  EXPECT_EQ(got_entity.updated_at, kRewriteAt);

  Relation relation;
  relation.id = "rel-1";
  relation.evidence_ids = {"ev-b", "ev-a1"};
  relation.created_at = kRewriteAt;
  Relation got_relation = rewriteSurvivingRelation(relation, f.scope());
  EXPECT_EQ(got_relation.evidence_ids, Strings{"ev-a1"});
  EXPECT_EQ(got_relation.created_at, relation.created_at);

  ClaimConflict conflict = knowledge::testing::ValidClaimConflict("conflict-1");
  conflict.claim_ids = Strings{"claim-b", "claim-a", "claim-c"};
  conflict.evidence_ids = Strings{"ev-b"};
  ClaimConflict got_conflict = rewriteSurvivingConflict(conflict, f.scope());
  EXPECT_EQ(got_conflict.claim_ids, (Strings{"claim-a", "claim-c"}));
  EXPECT_EQ(got_conflict.evidence_ids, Strings{});
  EXPECT_EQ(got_conflict.updated_at, kRewriteAt);

  // Three seconds after the scope's time, so that a grant revoked with the wrong one of the two
  // times would be noticed.
  const Time revoke_at = kRewriteAt.Add(std::chrono::seconds(3));
  PolicyGrant grant;
  grant.id = "grant-1";
  grant.source_ids = {"src-b", "src-a"};
  grant.granted_at = kRewriteAt;
  PolicyGrant got_grant = rewriteSurvivingGrant(grant, revoke_at);
  EXPECT_EQ(got_grant.revoked_at, revoke_at);
  // The deleted src-b stays listed: revoking the grant does not filter its sources.
  EXPECT_EQ(got_grant.source_ids, grant.source_ids);
  grant.revoked_at = Time::Date(2026, 1, 1, 0, 0, 0, 0);
  // An earlier revocation time is kept and the whole grant comes back unchanged, so rewriting a
  // grant twice does not move its revocation.
  EXPECT_EQ(rewriteSurvivingGrant(grant, revoke_at), grant);
}

// The store takes the rewritten page with its new revision over a real state
// directory: the redaction revision is a valid revision and the page points at it.
TEST(DeletionRewriteStore, TheRewrittenPageAndRevisionCommit) {
  ServiceWorld w;
  RewriteFixture f;
  for (const auto& [id, s] : f.sources) w.Add("source", s);
  for (const auto& [id, s] : f.snapshots) w.Add("snapshot", s);
  for (const char* id : {"ev-a1", "ev-b"}) {
    EvidenceSpan e = f.spans[id];
    const Snapshot& snap = f.snapshots[e.snapshot_id];
    // The hash is taken over exactly the bytes in [start, end), because AddSpan set the range
    // after the span was built.
    e.span_hash = hashBytes(snap.content.substr(e.start, e.end - e.start));
    // Written back so that the fixture the rewrite reads and the store hold the same span.
    f.spans[id] = e;
    w.Add("evidence_span", e);
  }
  WikiPage page = ValidWikiPage("wiki-birds");
  page.source_ids = {"src-a", "src-b"};
  page.claim_ids = {"claim-a", "claim-b"};
  w.Add("wiki_page", page);
  w.Add("wiki_revision", knowledge::testing::ValidWikiRevision("revision-1", "wiki-birds"));
  for (auto [id, src, ev] :
       {std::tuple{"claim-a", "src-a", "ev-a1"}, std::tuple{"claim-b", "src-b", "ev-b"}}) {
    Claim c = ValidClaim(id, "wiki-birds");
    c.source_ids = {src};
    c.evidence_ids = {ev};
    // claim-b goes into the index as well and stays there. The page is free of its text because
    // the page's claim ids are filtered before the texts are gathered.
    f.claims[id] = c;
    w.Add("claim", c);
  }
  w.Commit();

  f.closure = {"src-b", "snap-src-b", "ev-b", "claim-b"};
  // Has to run before the page rewrite, which reads claim-a through the scope's pointer to this
  // index.
  f.claims["claim-a"] = rewriteSurvivingClaim(f.claims["claim-a"], f.scope());
  SurvivingPage got = rewriteSurvivingPage(page, f.scope());
  w.Add("claim", f.claims["claim-a"]);
  w.Add("wiki_page", got.page);
  // Committed together with the page, whose current_revision_id already names this revision.
  w.Add("wiki_revision", got.revision);
  w.Commit();

  WikiPage back;
  ASSERT_TRUE(w.store().Get("wiki_page", "wiki-birds", &back));
  // Compares the whole record, so any field lost or altered in storage would show.
  EXPECT_EQ(back, got.page);
  WikiRevision rev;
  // Looked up through the id in the page that was read back, which proves that the stored link
  // resolves.
  ASSERT_TRUE(w.store().Get("wiki_revision", back.current_revision_id, &rev));
  EXPECT_EQ(rev.body, "Kestrels hover over fields.");
  EXPECT_EQ(rev.evidence_ids, Strings{"ev-a1"});
}

}  // namespace
}  // namespace kestrune::knowledge::govern
