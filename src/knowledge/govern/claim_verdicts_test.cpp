/*
 * Judges conflicts in a prepared VerdictWorld, then reads the claims, pages, revisions, relations
 * and events back from its store to see what the verdict left there. The store's sequence number
 * is the main witness: it rises by one when a verdict commits and stands still on a deferral or a
 * refusal. Ids of derived records are rebuilt with stableID from their parts, so a change to those
 * parts makes the lookups here fail. The fault cases reach the retry and failure paths by damaging
 * object files, committing from verdictBeforeCommitHook, or holding the service lock before the
 * call.
 */
#include "knowledge/govern/claim_verdicts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "knowledge/capture/compiler.h"
#include "knowledge/govern/verdicts_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::govern {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsClaimVerdicts =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using namespace std::chrono_literals;
using testing::VerdictClaim;
using testing::VerdictConflict;
using testing::VerdictWorld;

// The defaults aim at conflict-1 with nothing selected, so a case spells out what it varies; scope
// amendments are set on the returned request.
ResolveClaimConflictRequest Verdict(std::string resolution, std::string selected = "",
                                    std::string conflict = "conflict-1") {
  ResolveClaimConflictRequest r;
  r.conflict_id = std::move(conflict);
  r.resolution = std::move(resolution);
  r.selected_claim_id = std::move(selected);
  return r;
}

// Success becomes the text "no error", so a table can compare accepted and refused verdicts with
// one EXPECT_EQ and error() is not read from a result that holds a value.
std::string VerdictErr(const Result<ClaimConflict>& got) { return got ? "no error" : got.error().Text(); }

Result<ClaimConflict> Resolve(VerdictWorld& w, const ResolveClaimConflictRequest& r) {
  return ResolveClaimConflict(Context::Background(), w.service(), r);
}

TEST(ClaimVerdicts, DeferAndAResolvedConflictComeBackAsStoredWithoutACommit) {
  VerdictWorld w;
  const ClaimConflict stored = w.Read<ClaimConflict>("claim_conflict", "conflict-1");
  const uint64_t seq = w.sequence();
  // The padded word must still be taken as "defer": the resolution is trimmed before it is
  // matched.
  EXPECT_EQ(Resolve(w, Verdict(" defer ")).value(), stored);
  EXPECT_EQ(w.sequence(), seq);
  ClaimConflict resolved = Resolve(w, Verdict("keep_selected", "claim-1")).value();
  const uint64_t after = w.sequence();
  // With the clock an hour on, a repeat that stamped updated_at or resolved_at again would no
  // longer equal the first result.
  w.clock().Advance(1h);
  // Even "nonsense" returns the stored conflict, so the check for an already resolved conflict has
  // to come before the resolution is validated. On an open conflict an unknown word is refused.
  for (const char* again : {"supersede", "keep_both", "defer", "nonsense"}) {
    EXPECT_EQ(Resolve(w, Verdict(again, "claim-2")).value(), resolved) << again;
  }
  EXPECT_EQ(w.sequence(), after);
}

TEST(ClaimVerdicts, KeepSelectedSupersedesTheOthersAndRebuildsTheManagedPageUnderANewRevision) {
  VerdictWorld w;
  const WikiPage before = w.Read<WikiPage>("wiki_page", "wiki-managed");
  const uint64_t seq = w.sequence();
  const Time now = testing::kVerdictNow;
  ClaimConflict got = Resolve(w, Verdict(" keep_selected ", " claim-1 ", " conflict-1 ")).value();
  // Conflict, claims, page, revision, relations and event must share one commit; a second commit
  // would make this seq + 2.
  EXPECT_EQ(w.sequence(), seq + 1);
  EXPECT_EQ(got.state, "resolved");
  EXPECT_EQ(got.resolution, "keep_selected");
  EXPECT_EQ(got.resolved_at, now);
  EXPECT_EQ(got.updated_at, now);
  EXPECT_EQ(w.Read<ClaimConflict>("claim_conflict", "conflict-1"), got);

  Claim kept = w.Read<Claim>("claim", "claim-1"), lost = w.Read<Claim>("claim", "claim-2");
  EXPECT_EQ(kept.conflict_state, "resolved");
  EXPECT_EQ(kept.validity_state, "current");
  // The survivor must not point at itself; only the losing claim gets a successor.
  EXPECT_EQ(kept.superseded_by, "");
  EXPECT_EQ(lost.conflict_state, "resolved");
  EXPECT_EQ(lost.validity_state, "superseded");
  EXPECT_EQ(lost.superseded_by, "claim-1");
  EXPECT_EQ(lost.updated_at, now);

  // The id depends on page, conflict and resolution but not on the time, so it can be worked out
  // here without reading the page first.
  const std::string rev_id = stableID("revision", {"wiki-managed", "conflict-resolution", "conflict-1", "keep_selected"});
  WikiPage page = w.Read<WikiPage>("wiki_page", "wiki-managed");
  EXPECT_EQ(page.conflict_state, "resolved");
  // The body is one bullet for each usable claim. claim-2 was superseded by this same verdict, so
  // the rebuild must already see its new state, or the midnight line would still be here.
  EXPECT_EQ(page.body, "- deploy window is noon");
  EXPECT_EQ(page.summary, capture::summarizeLiteral(page.body));
  EXPECT_EQ(page.source_ids, before.source_ids);
  // Only claim-1 and its one source remain. The keep-both case below, with src-a and src-b, gives
  // "multi_lineage" instead.
  EXPECT_EQ(page.support_state, "single_lineage");
  EXPECT_EQ(page.current_revision_id, rev_id);
  EXPECT_EQ(page.updated_at, now);
  WikiRevision rev = w.Read<WikiRevision>("wiki_revision", rev_id);
  EXPECT_EQ(rev.page_id, "wiki-managed");
  // The new revision hangs off the one that was current before the verdict and counts on from it:
  // revision-managed is the parent, and the number becomes 2.
  EXPECT_EQ(rev.parent_revision_id, "revision-managed");
  EXPECT_EQ(rev.revision, 2);
  EXPECT_EQ(rev.body, page.body);
  EXPECT_EQ(rev.summary, page.summary);
  EXPECT_EQ(rev.title, page.title);
  EXPECT_EQ(rev.source_ids, page.source_ids);
  EXPECT_EQ(rev.evidence_ids, (std::vector<std::string>{"ev-a"}));
  EXPECT_EQ(rev.compiler_mode, "conflict_resolution");
  EXPECT_EQ(rev.editor, "Orvel Knowledge conflict resolver");
  // This text is compared literally, so it holds only while the Chinese interface environment
  // registered above is active.
  EXPECT_EQ(rev.change_summary, "用户裁决冲突后重编译有效陈述");
  EXPECT_EQ(rev.created_at, now);
  Relation has = w.Read<Relation>("relation", stableID("relation", {"wiki-managed", "has_revision", rev_id}));
  EXPECT_EQ((std::vector<std::string>{has.from_id, has.type, has.to_id, has.state}),
            (std::vector<std::string>{"wiki-managed", "has_revision", rev_id, "confirmed"}));
  EXPECT_EQ(has.confidence, 1);
  // The link runs from the new revision to the old one; with the ends swapped the stableID would
  // differ and this read would find nothing.
  Relation sup =
      w.Read<Relation>("relation", stableID("relation", {rev_id, "supersedes_revision", "revision-managed"}));
  EXPECT_EQ((std::vector<std::string>{sup.from_id, sup.type, sup.to_id}),
            (std::vector<std::string>{rev_id, "supersedes_revision", "revision-managed"}));
  KnowledgeEvent event =
      w.Read<KnowledgeEvent>("knowledge_event", stableID("event", {"claim-conflict", "conflict-1", "keep_selected"}));
  EXPECT_EQ(event.kind, "conflict_resolved");
  EXPECT_EQ(event.summary, "用户已裁决陈述冲突");
  // Order matters in this comparison: the conflict comes first, then its claims.
  EXPECT_EQ(event.object_ids, (std::vector<std::string>{"conflict-1", "claim-1", "claim-2"}));
  EXPECT_EQ(event.created_at, now);
  // The operation id also takes in the selected claim, which the event id above leaves out.
  EXPECT_TRUE(w.store().OperationResult(
      stableID("op", {"resolve-claim-conflict", "conflict-1", "keep_selected", "claim-1"})));
  // The curated page's conflict is untouched.
  EXPECT_EQ(w.Read<ClaimConflict>("claim_conflict", "conflict-2").state, "confirmed_conflict");
}

TEST(ClaimVerdicts, KeepBothIsStoredAsKeepBothScopedAndThePageHoldsBothClaims) {
  VerdictWorld w;
  ResolveClaimConflictRequest r = Verdict("keep_both");
  // The two spellings trim to the same id and must be stored once. claim-1 keeps its stored
  // projects, so this one amendment is enough to set the claims apart.
  r.scope_amendments["claim-2"].project_ids = {" proj-2 ", "proj-2"};
  ClaimConflict got = Resolve(w, r).value();
  EXPECT_EQ(got.resolution, "keep_both_scoped");
  EXPECT_EQ(w.Read<Claim>("claim", "claim-2").project_ids, (std::vector<std::string>{"proj-2"}));
  EXPECT_EQ(w.Read<Claim>("claim", "claim-2").validity_state, "current");
  // The short name "keep_both" is turned into "keep_both_scoped" before ids are derived, so both
  // spellings lead to the same operation and event ids. Nothing was selected, hence the empty last
  // part.
  EXPECT_TRUE(w.store().OperationResult(stableID("op", {"resolve-claim-conflict", "conflict-1", "keep_both_scoped", ""})));
  EXPECT_TRUE(w.store().Get("knowledge_event", stableID("event", {"claim-conflict", "conflict-1", "keep_both_scoped"})));
  WikiPage page = w.Read<WikiPage>("wiki_page", "wiki-managed");
  // Neither claim was superseded, so both give a bullet, and the sources and evidence below are
  // the union of the two.
  EXPECT_EQ(page.body, "- deploy window is noon\n- deploy window is midnight");
  EXPECT_EQ(page.source_ids, (std::vector<std::string>{"src-a", "src-b"}));
  EXPECT_EQ(page.support_state, "multi_lineage");
  EXPECT_EQ(w.Read<WikiRevision>("wiki_revision", page.current_revision_id).evidence_ids,
            (std::vector<std::string>{"ev-a", "ev-b"}));
}

TEST(ClaimVerdicts, KeepBothNeedsScopesOrWindowsThatNoLongerOverlap) {
  // The shared boundary of the window cases. Both ends are inclusive: a window ending at t still
  // overlaps one starting at t, while a start at t + 1ns is clear of it.
  const Time t = Time::Date(2026, 5, 1, 0, 0, 0, 0);
  const std::string overlap = "both claims require explicit non-overlapping project, qualifier, or time scopes";
  struct Case {
    const char* name;
    std::map<std::string, ClaimScopeAmendment> amendments;
    std::string want;  // empty: kept both
  };
  // An amendment replaces a claim's scopes whole, so the qualifier and window cases repeat proj-1.
  // Where a single claim is amended, leaving it out would clear that claim's projects and set the
  // pair apart for that reason alone, as "projects on one claim only" shows. Qualifiers separate
  // claims only when both carry the same name with different values after trimming and case
  // folding: " EU " against "us" passes, " EU " against "eu" does not.
  const Case cases[] = {
      {"no amendment: same projects, open windows", {}, overlap},
      {"different projects", {{"claim-1", {.project_ids = {"proj-9"}}}}, ""},
      {"projects on one claim only", {{"claim-1", {}}}, ""},
      {"no projects on either", {{"claim-1", {}}, {"claim-2", {}}}, overlap},
      {"one qualifier of different values",
       {{"claim-1", {.project_ids = {"proj-1"}, .qualifiers = {{"region", " EU "}}}},
        {"claim-2", {.project_ids = {"proj-1"}, .qualifiers = {{"region", "us"}}}}},
       ""},
      {"one qualifier of the same normalised value",
       {{"claim-1", {.project_ids = {"proj-1"}, .qualifiers = {{"region", " EU "}}}},
        {"claim-2", {.project_ids = {"proj-1"}, .qualifiers = {{"region", "eu"}}}}},
       overlap},
      {"a qualifier on one claim only", {{"claim-1", {.project_ids = {"proj-1"}, .qualifiers = {{"region", "eu"}}}}},
       overlap},
      {"windows that touch",
       {{"claim-1", {.project_ids = {"proj-1"}, .valid_to = t}}, {"claim-2", {.project_ids = {"proj-1"}, .valid_from = t}}},
       overlap},
      {"a window that ends before the other begins",
       {{"claim-1", {.project_ids = {"proj-1"}, .valid_to = t}},
        {"claim-2", {.project_ids = {"proj-1"}, .valid_from = t.Add(1ns)}}},
       ""},
  };
  for (const Case& c : cases) {
    // Each case needs its own world: once a case succeeds, conflict-1 is resolved, and a later
    // verdict would get it back as stored without any scope check.
    VerdictWorld w;
    ResolveClaimConflictRequest r = Verdict("keep_both_scoped");
    r.scope_amendments = c.amendments;
    const uint64_t seq = w.sequence();
    auto got = Resolve(w, r);
    EXPECT_EQ(VerdictErr(got), c.want.empty() ? "no error" : c.want) << c.name;
    EXPECT_EQ(w.sequence(), seq + (c.want.empty() ? 1 : 0)) << c.name;
  }
}

TEST(ClaimVerdicts, AmendmentsReplaceTheScopesWhole) {
  VerdictWorld w;
  // The claim first gets a qualifier and a start time, so that the amendment has something to
  // clear.
  Claim one = w.Read<Claim>("claim", "claim-1");
  one.qualifiers = {{"region", "eu"}};
  one.valid_from = Time::Date(2026, 1, 1, 0, 0, 0, 0);
  w.Put("claim", one);
  ResolveClaimConflictRequest r = Verdict("supersede", "claim-2");
  // One entry has a blank name and the other a blank value, so cleaning drops both and leaves an
  // empty map. The time bounds are not given, which clears the stored valid_from as well.
  r.scope_amendments["claim-1"] = {.project_ids = {}, .qualifiers = {{" ", "x"}, {"team", "  "}}};
  // The second Resolve runs only if the first failed, because gtest evaluates a streamed message
  // on failure alone.
  ASSERT_TRUE(Resolve(w, r)) << VerdictErr(Resolve(w, r));
  Claim got = w.Read<Claim>("claim", "claim-1");
  EXPECT_TRUE(got.project_ids.empty());
  EXPECT_TRUE(got.qualifiers.empty());
  EXPECT_FALSE(got.valid_from || got.valid_to);
  EXPECT_EQ(got.superseded_by, "claim-2");
  // "supersede" is stored under its own name, not folded into "keep_selected", although the losing
  // claim ends up the same way.
  EXPECT_EQ(w.Read<ClaimConflict>("claim_conflict", "conflict-1").resolution, "supersede");
  EXPECT_EQ(cleanClaimQualifiers({{" a ", " 1 "}, {"", "2"}, {"b", ""}}), (std::map<std::string, std::string>{{"a", "1"}}));
}

TEST(ClaimVerdicts, RefusalsNameTheirCauseAndCommitNothing) {
  const Time t = Time::Date(2026, 5, 1, 0, 0, 0, 0);
  struct Case {
    const char* name;
    ResolveClaimConflictRequest request;
    std::string want;
  };
  ResolveClaimConflictRequest backwards = Verdict("keep_selected", "claim-1");
  // The window ends one nanosecond before it starts, the smallest reversal that can be expressed.
  backwards.scope_amendments["claim-2"] = {.valid_from = t, .valid_to = t.Add(-1ns)};
  ResolveClaimConflictRequest outside_key = Verdict("keep_selected", "claim-1");
  // The amendment is empty, so it is the key alone, a claim that conflict-1 does not hold, that
  // must cause the refusal.
  outside_key.scope_amendments["claim-3"] = {};
  const Case cases[] = {
      {"an unknown resolution", Verdict("merge"), R"(unsupported claim conflict resolution "merge")"},
      {"a selection outside the conflict", Verdict("keep_selected", "claim-3"), "selected claim is not part of the conflict"},
      {"supersede without a selection", Verdict("supersede"), "selected claim is not part of the conflict"},
      {"an amendment outside the conflict", outside_key, "scope amendment targets a claim outside the conflict"},
      {"a window that ends before it begins", backwards, "claim scope amendment has validTo before validFrom"},
      {"a missing conflict", Verdict("keep_selected", "claim-1", "conflict-none"), "knowledge object not found"},
  };
  // One world serves the whole table because a refusal must leave nothing behind. If a case did
  // commit, it would resolve conflict-1, and the sequence check at the end would catch it.
  VerdictWorld w;
  const uint64_t seq = w.sequence();
  for (const Case& c : cases) EXPECT_EQ(VerdictErr(Resolve(w, c.request)), c.want) << c.name;
  EXPECT_EQ(w.sequence(), seq);
}

TEST(ClaimVerdicts, ACuratedPageGetsOnlyItsStateAndAPageWithoutUsableClaimsKeepsItsText) {
  VerdictWorld w;
  const WikiPage curated = w.Read<WikiPage>("wiki_page", "wiki-curated");
  ASSERT_TRUE(Resolve(w, Verdict("keep_selected", "claim-3", "conflict-2")));
  // Comparing the whole page, with just the state and time changed, also proves that body,
  // summary, sources and current revision were left alone.
  WikiPage want = curated;
  want.conflict_state = "resolved";
  want.updated_at = testing::kVerdictNow;
  EXPECT_EQ(w.Read<WikiPage>("wiki_page", "wiki-curated"), want);
  // A revision written for the curated page would raise this count to 3.
  EXPECT_EQ(w.store().List("wiki_revision")->size(), 2u);

  // The kept claim was archived meanwhile: nothing usable is left to rebuild from.
  Claim archived = w.Read<Claim>("claim", "claim-1");
  // The verdict below selects claim-1 and supersedes claim-2. With claim-1 archived, neither is
  // usable, so the page must keep its old text instead of being rebuilt empty.
  archived.lifecycle_state = "archived";
  w.Put("claim", archived);
  const WikiPage managed = w.Read<WikiPage>("wiki_page", "wiki-managed");
  ASSERT_TRUE(Resolve(w, Verdict("keep_selected", "claim-1")));
  WikiPage page = w.Read<WikiPage>("wiki_page", "wiki-managed");
  EXPECT_EQ(page.body, managed.body);
  EXPECT_EQ(page.current_revision_id, managed.current_revision_id);
  EXPECT_EQ(page.conflict_state, "resolved");
  EXPECT_EQ(w.store().List("wiki_revision")->size(), 2u);
}

TEST(ClaimVerdicts, APageStillInAnotherOpenConflictKeepsThatConflictsState) {
  VerdictWorld w;
  // conflict-3 spans two pages: claim-5 sits on the managed page and claim-6 on the curated one,
  // so settling conflict-1 leaves the managed page with one open dispute.
  w.Put("claim", VerdictClaim("claim-5", "wiki-managed", "dawn", "src-a", "ev-a"));
  w.Put("claim", VerdictClaim("claim-6", "wiki-curated", "dusk", "src-b", "ev-b"));
  w.Put("claim_conflict", VerdictConflict("conflict-3", {"claim-5", "claim-6"}, "confirmed_conflict"));
  ASSERT_TRUE(Resolve(w, Verdict("keep_selected", "claim-2")));
  WikiPage page = w.Read<WikiPage>("wiki_page", "wiki-managed");
  // The state comes from conflict-3, which still names claim-5. Marking the page "resolved" just
  // because conflict-1 is settled would hide that dispute.
  EXPECT_EQ(page.conflict_state, "confirmed_conflict");
  EXPECT_EQ(page.body, "- deploy window is midnight");  // the disputed claim-5 is left out
  // Here conflict-3 is the one treated as settled. Nothing else open touches the managed page by
  // then, but the curated page is still held by conflict-2.
  EXPECT_EQ(aggregatePageConflict(w.service(), "wiki-managed", "conflict-3").value(), "resolved");
  EXPECT_EQ(aggregatePageConflict(w.service(), "wiki-curated", "conflict-3").value(), "confirmed_conflict");
}

TEST(ClaimVerdicts, AnUnreadablePageOrABarredOneRefusesTheVerdict) {
  VerdictWorld w;
  // A page whose object file was damaged cannot be read; the store then takes no
  // commit at all, so the verdict fails whole.
  auto page = w.store().Get("wiki_page", "wiki-curated");
  ASSERT_TRUE(page);
  {
    // Truncating replaces the stored object while the store's record still names its old hash, so
    // the damage shows up when the object is read.
    std::ofstream out(w.store().objectPath(page->object_hash), std::ios::trunc);
    out << "{}";
  }
  auto got = Resolve(w, Verdict("keep_selected", "claim-3", "conflict-2"));
  EXPECT_NE(VerdictErr(got).find("knowledge store is read-only"), std::string::npos) << VerdictErr(got);

  // A barrier on a claim, on the page or on the conflict itself must each stop the verdict. A new
  // world for each id keeps a single barrier in place, so the error can name just that one.
  for (const char* barred : {"claim-4", "wiki-curated", "conflict-2"}) {
    VerdictWorld b;
    b.Bar({barred});
    const uint64_t seq = b.sequence();
    EXPECT_EQ(VerdictErr(Resolve(b, Verdict("keep_selected", "claim-3", "conflict-2"))),
              Sprintf("knowledge object %s is behind an active deletion barrier", barred));
    EXPECT_EQ(b.sequence(), seq);
    // claim-4 is the claim that would have lost; still being "current" shows that no part of the
    // verdict was written.
    EXPECT_EQ(b.Read<Claim>("claim", "claim-4").validity_state, "current");
  }
}

TEST(ClaimVerdictFaults, AFailedConflictListingFailsTheVerdictInsteadOfMarkingThePageResolved) {
  VerdictWorld w;
  // Damage the other conflict's object: only the page's aggregate reads it.
  auto other = w.store().Get("claim_conflict", "conflict-2");
  ASSERT_TRUE(other);
  {
    std::ofstream out(w.store().objectPath(other->object_hash), std::ios::trunc);
    out << "{}";
  }
  const uint64_t seq = w.sequence();
  auto got = Resolve(w, Verdict("keep_selected", "claim-1"));
  EXPECT_FALSE(got);
  EXPECT_EQ(w.sequence(), seq);
  // The listing fails after the verdict was accepted as valid, so this checks that no half-made
  // state of conflict-1 was stored.
  EXPECT_EQ(w.Read<ClaimConflict>("claim_conflict", "conflict-1").state, "suspected");
  // Called directly, the aggregate must return the error too; the answer "resolved" would let a
  // caller clear the page's state without knowing about the other conflict.
  EXPECT_EQ(aggregatePageConflict(w.service(), "wiki-managed", "conflict-1").has_value(), false);
}

TEST(ClaimVerdictFaults, ACommitBetweenTheReadsAndTheCommitMakesTheVerdictRunAgainOnFreshData) {
  VerdictWorld w;
  int calls = 0;
  w.service().verdictBeforeCommitHook = [&] {
    // The hook runs before the commit of each attempt. It interferes on the first call only, so
    // the second attempt can go through, which gives the count of 2 below.
    if (++calls > 1) return;
    // The change hits a record that the verdict also writes. Had the retry reused its first copy
    // of claim-2, the new speaker_roles would be overwritten.
    Claim changed = w.Read<Claim>("claim", "claim-2");
    changed.speaker_roles = {"assistant"};
    w.Put("claim", changed);
  };
  ClaimConflict got = Resolve(w, Verdict("keep_selected", "claim-1")).value();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got.state, "resolved");
  Claim lost = w.Read<Claim>("claim", "claim-2");
  EXPECT_EQ(lost.speaker_roles, (std::vector<std::string>{"assistant"}));
  EXPECT_EQ(lost.superseded_by, "claim-1");
}

TEST(ClaimVerdictFaults, ACommitBeforeEveryAttemptGivesTheStaleObservation) {
  VerdictWorld w;
  int n = 0;
  w.service().verdictBeforeCommitHook = [&] {
    // A new id on each call makes each one a real commit. The entity has no part in the conflict:
    // any commit since the first read makes the observation stale, not just one to the judged
    // claims.
    Entity e = knowledge::testing::ValidEntity(Sprintf("entity-%d", ++n));
    w.Put("entity", e);
  };
  EXPECT_EQ(VerdictErr(Resolve(w, Verdict("keep_selected", "claim-1"))), "knowledge commit observation is stale");
  // After three attempts the verdict gives up and returns the stale error, so a busy store cannot
  // keep it looping forever.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(w.Read<ClaimConflict>("claim_conflict", "conflict-1").state, "suspected");
  EXPECT_EQ(w.Read<Claim>("claim", "claim-2").validity_state, "current");
}

TEST(ClaimVerdictFaults, AVerdictUnderTheServiceLockOnTheSameThreadFailsAtOnce) {
  VerdictWorld w;
  // The lock is held until the test ends. The verdict takes the same lock itself, so on this
  // thread it must return an error; waiting would never end.
  auto lock = w.service().lockOperation();
  ASSERT_TRUE(lock);
  EXPECT_EQ(VerdictErr(Resolve(w, Verdict("keep_selected", "claim-1"))),
            "knowledge service lock is already held by this thread");
}

}  // namespace
}  // namespace kestrune::knowledge::govern
