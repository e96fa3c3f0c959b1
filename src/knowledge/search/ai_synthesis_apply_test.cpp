/*
 * Drives synthesis proposals through a simulated world and reads back the records that an applied
 * proposal leaves in the store: page, revision, claims, relations, conflicts, event and derivation
 * run. A test builds a request, has the world authorize and submit it, and gets it either applied
 * at once or staged as a candidate that must then be resolved. The apply tests look at the content
 * and links of the written records. The resolve tests look at candidates that were resolved
 * before, that were overtaken by a change since staging, or that are no readable synthesis. Where
 * a call must write nothing, the store's head is compared before and after it.
 */
#include "knowledge/search/ai_synthesis_apply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "knowledge/search/ai_synthesis_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsAiSynthesisApply =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::SynthesisErrorText;
using testing::SynthesisWorld;
using testing::WorldMust;

// Filters a listing of all relations, so the result comes in listing order. Callers that expect
// more than one relation sort the targets or only count them.
std::vector<Relation> RelationsOf(SynthesisWorld& s, std::string_view type, std::string_view from) {
  std::vector<Relation> out;
  for (const Relation& r : s.All<Relation>("relation")) {
    if (r.type == type && r.from_id == from) out.push_back(r);
  }
  return out;
}

// Matches the title exactly, including its case. A miss is recorded as a non-fatal failure and
// yields a default page, so the calling test goes on with an empty id.
WikiPage PageTitled(SynthesisWorld& s, std::string_view title) {
  for (const WikiPage& p : s.All<WikiPage>("wiki_page"))
    if (p.title == title) return p;
  ADD_FAILURE() << "no page " << title;
  return {};
}

// Staged (one source only), then accepted.
AIWikiSynthesisResult StageAndAccept(SynthesisWorld& s, AIWikiSynthesisRequest r) {
  // Works only for requests that the submission rule stages, for example one resting on a single
  // source or one whose title names an existing page. A request that applies at once fails the
  // expectation below.
  AIWikiSynthesisResult staged = WorldMust(s.Submit(s.Authorized(std::move(r))));
  EXPECT_FALSE(staged.applied);
  // Without a candidate there is no id to resolve, so an empty result goes back, and a caller
  // asserting on applied stops there.
  if (!staged.candidate) return {};
  return WorldMust(s.Resolve(staged.candidate->id, true));
}

TEST(AISynthesisApply, ANewPageGetsRevisionOneAndTheNextAcceptedSynthesisRevisionTwo) {
  SynthesisWorld s;
  // The default request names a new page and rests on two sources, so it is applied without a
  // candidate.
  AIWikiSynthesisResult first = WorldMust(s.Submit(s.Authorized(s.Request())));
  ASSERT_TRUE(first.applied);
  const WikiPage page1 = *first.page;
  EXPECT_EQ(page1, s.w.Get<WikiPage>("wiki_page", page1.id));
  EXPECT_EQ(first.revision->revision, 1);
  EXPECT_TRUE(first.revision->parent_revision_id.empty());
  // A first revision has nothing to supersede: its parent id is empty and no supersedes_revision
  // relation is written.
  EXPECT_TRUE(RelationsOf(s, "supersedes_revision", first.revision->id).empty());
  EXPECT_EQ(page1.management_mode, "automatic");
  EXPECT_EQ(page1.assertion_state, "ai_synthesized");
  // The slug is built from the title and the page id together, so it can only be computed once the
  // id is known.
  EXPECT_EQ(page1.slug, capture::wikiSlug("Release practice", page1.id));
  EXPECT_EQ(first.revision->change_summary, "AI 根据多个来源整理知识");
  EXPECT_EQ(first.revision->editor, "Orvel Knowledge AI compiler");
  EXPECT_EQ(first.derivation->replay_level, "non_reproducible_external");

  // Time has to move between the two revisions, or updated_at could not be told from the first
  // page's value while created_at stays the same.
  s.w.clock().Advance(std::chrono::hours(1));
  // Only the letter case of the title differs, so the proposal binds to the existing page and is
  // staged instead of creating a second one.
  AIWikiSynthesisRequest again = s.Request("release PRACTICE");
  again.body = "Deploys at noon; rollbacks take ten minutes.";
  // Leaves one claim in the second synthesis where the first had two, which matters for the
  // supersession checked further down.
  again.claims.pop_back();
  AIWikiSynthesisResult second = StageAndAccept(s, again);
  ASSERT_TRUE(second.applied);
  EXPECT_EQ(second.page->id, page1.id);
  EXPECT_EQ(second.revision->revision, 2);
  EXPECT_EQ(second.revision->parent_revision_id, first.revision->id);
  const std::vector<Relation> supersedes = RelationsOf(s, "supersedes_revision", second.revision->id);
  ASSERT_EQ(supersedes.size(), 1u);
  EXPECT_EQ(supersedes[0].to_id, first.revision->id);
  EXPECT_EQ(second.page->created_at, page1.created_at);
  EXPECT_NE(second.page->updated_at, page1.updated_at);
  EXPECT_EQ(second.candidate->resolution, "accepted");
  EXPECT_EQ(s.w.Get<Candidate>("candidate", second.candidate->id), *second.candidate);
  // Both old claims are retired although only one new claim replaces them, and both point at that
  // first new claim, including the one on another subject.
  for (const std::string& id : page1.claim_ids) {
    const Claim old = s.w.Get<Claim>("claim", id);
    EXPECT_EQ(old.lifecycle_state, "archived") << id;
    EXPECT_EQ(old.validity_state, "superseded") << id;
    EXPECT_EQ(old.superseded_by, second.page->claim_ids[0]) << id;
  }
  EXPECT_EQ(s.w.Get<WikiRevision>("wiki_revision", first.revision->id), *first.revision) << "revisions stay";
}

TEST(AISynthesisApply, AnExistingPageKeepsItsManagementModeAndOneWithoutGetsAutomatic) {
  SynthesisWorld s;
  WikiPage deploys = PageTitled(s, "Deploys");
  deploys.management_mode = "user_curated";
  // Written straight to the store, past the synthesis path, so that the page already carries this
  // mode when the proposal is accepted.
  WorldMust(s.service().store().Save(s.ctx(), "op-curate", "test", "wiki_page", deploys.id, deploys));
  WikiPage rollbacks = PageTitled(s, "Rollbacks");
  rollbacks.management_mode.clear();
  WorldMust(s.service().store().Save(s.ctx(), "op-unmanaged", "test", "wiki_page", rollbacks.id, rollbacks));
  // Both titles exist, so each proposal is staged and then accepted onto its page. A mode already
  // set survives that, and an empty one is filled with automatic.
  EXPECT_EQ(StageAndAccept(s, s.Request("Deploys")).page->management_mode, "user_curated");
  EXPECT_EQ(StageAndAccept(s, s.Request("Rollbacks")).page->management_mode, "automatic");
}

TEST(AISynthesisApply, SupportCountsLineagesOfClaimsAndOfThePageApart) {
  SynthesisWorld s;
  // Precondition of the whole case: the two sources are different objects of one lineage. If the
  // world gave them separate lineages, the states expected below would be wrong.
  ASSERT_EQ(s.w.Get<Source>("source", s.a).lineage_id, s.w.Get<Source>("source", s.twin).lineage_id);
  AIWikiSynthesisRequest one = s.Request("One lineage");
  one.source_ids = {s.a, s.twin};
  one.claims = {SynthesisWorld::Claim("deploys", "noon", {s.Ev(s.a), s.Ev(s.twin)})};
  AIWikiSynthesisResult got = WorldMust(s.Submit(s.Authorized(one)));
  // The rule for applying at once counts sources and not lineages: two ids of one lineage are
  // enough here, even though the support state then says single_lineage.
  ASSERT_TRUE(got.applied);
  EXPECT_EQ(s.w.Get<Claim>("claim", got.page->claim_ids[0]).support_state, "single_lineage");
  EXPECT_EQ(s.w.Get<Claim>("claim", got.page->claim_ids[0]).source_ids, (std::vector<std::string>{s.a, s.twin}));
  EXPECT_EQ(got.page->support_state, "single_lineage");

  got = WorldMust(s.Submit(s.Authorized(s.Request("Two lineages"))));
  // Each claim cites one source and so has one lineage. The page unites the sources of its claims,
  // two lineages, and is therefore multi_lineage while none of its claims is.
  for (const std::string& id : got.page->claim_ids) EXPECT_EQ(s.w.Get<Claim>("claim", id).support_state, "single_lineage");
  EXPECT_EQ(got.page->support_state, "multi_lineage");
}

TEST(AISynthesisApply, SpeakerRolesAreTheDistinctRolesOfTheSpansWithoutMixed) {
  SynthesisWorld s;
  const std::vector<std::string> users = s.Evidence(s.chat.source_id, "user");
  ASSERT_GE(users.size(), 2u);
  // The conversation's whole span, which the material leaves out, so compilation's
  // own decision would not cover it.
  const std::string whole = s.chat.evidence_id;
  ASSERT_EQ(s.w.Get<EvidenceSpan>("evidence_span", whole).speaker_role, "mixed");
  AIWikiSynthesisRequest r = s.Request("Logs");
  r.source_ids.push_back(s.chat.source_id);
  // The whole-conversation span sits between two user spans. The roles read user, mixed, user:
  // mixed is dropped and the repeat collapses, which leaves the single entry user.
  r.claims[0].evidence_ids = {users[0], whole, users[1]};
  AIWikiSynthesisResult got = WorldMust(s.Submit(s.Derived(s.Sent(r))));
  ASSERT_TRUE(got.applied);
  EXPECT_EQ(s.w.Get<Claim>("claim", got.page->claim_ids[0]).speaker_roles, std::vector<std::string>{"user"});
  // The second claim cites spans without a speaker role, which gives an empty list and not a list
  // holding an empty string.
  EXPECT_TRUE(s.w.Get<Claim>("claim", got.page->claim_ids[1]).speaker_roles.empty());
}

TEST(AISynthesisApply, OnlySourcesTheClaimsReachAreCountedAndLinked) {
  SynthesisWorld s;
  AIWikiSynthesisRequest r = s.Request();
  // The third source is listed first but no claim cites it. It must vanish from the page, the
  // revision and the derived_from links, which leaves two of the three sources named.
  r.source_ids = {s.c, s.a, s.b};
  // An empty set id is still recorded in the derivation run, as a parameter with an empty value,
  // and the key list below counts on that.
  r.knowledge_set_id.clear();
  r = s.Authorized(r);
  AIWikiSynthesisResult got = WorldMust(s.Submit(r));
  ASSERT_TRUE(got.applied);
  const std::string page = got.page->id;
  EXPECT_EQ(got.page->source_ids, (std::vector<std::string>{s.a, s.b}));
  EXPECT_EQ(got.revision->source_ids, got.page->source_ids);
  std::vector<std::string> derived;
  for (const Relation& rel : RelationsOf(s, "derived_from", page)) {
    derived.push_back(rel.to_id);
    // Each link carries only the evidence taken from its own source, not all the evidence of the
    // page.
    EXPECT_EQ(rel.evidence_ids, std::vector<std::string>{rel.to_id == s.a ? s.Ev(s.a) : s.Ev(s.b)});
    EXPECT_EQ(rel.confidence, 1.0);
    EXPECT_EQ(rel.state, "confirmed");
  }
  // Relations come in listing order, so both sides are sorted before they are compared.
  std::ranges::sort(derived);
  std::vector<std::string> want = {s.a, s.b};
  std::ranges::sort(want);
  EXPECT_EQ(derived, want);
  EXPECT_EQ(RelationsOf(s, "contains_claim", page).size(), 2u);

  // The event id is derived from the page and revision ids, so the event can be fetched without
  // searching. Changing the parts or their order in the library breaks this lookup.
  const KnowledgeEvent event =
      s.w.Get<KnowledgeEvent>("knowledge_event", stableID("event", {"ai-synthesis", page, got.revision->id}));
  // The number is that of the sources the claims reach, 2, and not the 3 the request listed.
  EXPECT_EQ(event.summary, "AI 根据 2 个来源整理知识");
  EXPECT_EQ(event.kind, "ai_synthesized");
  EXPECT_EQ(event.object_ids, (std::vector<std::string>{page, got.revision->id}));

  const DerivationRun& run = *got.derivation;
  ASSERT_TRUE(run.output_ids.has_value());
  EXPECT_TRUE(std::ranges::is_sorted(*run.output_ids));
  // The 2 stands for the page and its revision. Every claim and every entity of the page adds one
  // more id.
  EXPECT_EQ(run.output_ids->size(), 2 + got.page->claim_ids.size() + got.page->entity_ids.size());
  // The hash is recomputed from objects read back from the store, so it holds only if the run
  // hashed them as they were finally stored. Claims and entities are passed in the order in which
  // the page lists them.
  EXPECT_EQ(run.output_hash, capture::compiledOutputHash(
                                 std::vector<Claim>{s.w.Get<Claim>("claim", got.page->claim_ids[0]),
                                                    s.w.Get<Claim>("claim", got.page->claim_ids[1])},
                                 [&] {
                                   std::vector<Entity> e;
                                   for (const std::string& id : got.page->entity_ids) e.push_back(s.w.Get<Entity>("entity", id));
                                   return e;
                                 }(),
                                 *got.page, *got.revision));
  std::vector<std::string> keys;
  for (const auto& [k, v] : run.parameters) keys.push_back(k);
  // Compares the complete key list, so a parameter added to or dropped from the run fails here and
  // this list has to change with it.
  EXPECT_EQ(keys, (std::vector<std::string>{"input_manifest_hash", "input_policy_decision_id", "knowledge_schema_id",
                                            "knowledge_schema_version", "knowledge_set_id", "output_policy_decision_id",
                                            "page_kind", "raw_audit_id"}));
  EXPECT_EQ(run.parameters.at("knowledge_set_id"), "");
  EXPECT_EQ(run.parameters.at("output_policy_decision_id"), r.policy_decision_id);
  EXPECT_EQ(run.parameters.at("input_policy_decision_id"), r.input_policy_decision_id);
  EXPECT_EQ(run.parameters.at("raw_audit_id"), r.raw_audit_id);
  for (const std::string& e : got.page->entity_ids) {
    const std::vector<std::string> sources = s.w.Get<Entity>("entity", e).source_ids;
    EXPECT_TRUE(std::ranges::find(sources, s.b) != sources.end()) << "entities widened with the union";
  }
}

TEST(AISynthesisApply, AConflictWithAStoredClaimMarksBothInTheSameCommit) {
  SynthesisWorld s;
  AIWikiSynthesisRequest first = s.Request("Schedule");
  // The two requests agree on rollbacks and differ on deploys, noon against midnight. Exactly one
  // conflict may come out of that, and the rollbacks claim must stay clear.
  first.claims = {SynthesisWorld::Claim("deploys", "at noon", {s.Ev(s.a)}),
                  SynthesisWorld::Claim("rollbacks", "ten minutes", {s.Ev(s.b)})};
  AIWikiSynthesisResult one = WorldMust(s.Submit(s.Authorized(first)));
  ASSERT_TRUE(one.applied);
  EXPECT_EQ(one.page->conflict_state, "clear");
  AIWikiSynthesisRequest second = s.Request("Night schedule");
  second.claims = {SynthesisWorld::Claim("deploys", "at midnight", {s.Ev(s.a)}),
                   SynthesisWorld::Claim("rollbacks", "ten minutes", {s.Ev(s.b)})};
  AIWikiSynthesisResult two = WorldMust(s.Submit(s.Authorized(second)));
  ASSERT_TRUE(two.applied);
  EXPECT_EQ(two.page->conflict_state, "suspected");
  ASSERT_EQ(two.conflict_ids.size(), 1u);
  const ClaimConflict conflict = s.w.Get<ClaimConflict>("claim_conflict", two.conflict_ids[0]);
  std::vector<std::string> pair = {one.page->claim_ids[0], two.page->claim_ids[0]};
  // A conflict keeps its claim ids sorted, whichever claim came first, so the expected pair is
  // sorted as well.
  std::ranges::sort(pair);
  EXPECT_EQ(*conflict.claim_ids, pair);
  EXPECT_EQ(s.w.Get<Claim>("claim", two.page->claim_ids[0]).conflict_state, "suspected");
  EXPECT_EQ(s.w.Get<Claim>("claim", two.page->claim_ids[1]).conflict_state, "clear");
  // The older claim is read as a raw stored object because its sequence is needed too. The same
  // sequence as the new page means that one commit wrote both, so no reader can see the new page
  // beside an unmarked old claim.
  const StoredObject stored = WorldMust(s.service().store().Get("claim", one.page->claim_ids[0]));
  EXPECT_NE(stored.value.find(R"("conflictState":"suspected")"), std::string::npos);
  EXPECT_EQ(stored.sequence, WorldMust(s.service().store().Get("wiki_page", two.page->id)).sequence)
      << "re-marked in the apply commit";
}

TEST(AISynthesisApply, RelatedPagesAreLinkedOnlyWhenTheyExistAndAreNotThePageItself) {
  SynthesisWorld s;
  const WikiPage deploys = PageTitled(s, "Deploys");
  AIWikiSynthesisRequest r = s.Request();
  // Offers an id that does not exist, the page's own id and a real page; only the last may become
  // a link. The own id can be computed before the page exists because it follows from the
  // normalized request.
  r.related_page_ids = {"wiki-none", aiSynthesisPageID(compile::normalizeAIWikiSynthesisRequest(r)), deploys.id};
  AIWikiSynthesisResult got = WorldMust(s.Submit(s.Authorized(r)));
  ASSERT_TRUE(got.applied);
  const std::vector<Relation> related = RelationsOf(s, "related_to", got.page->id);
  ASSERT_EQ(related.size(), 1u);
  EXPECT_EQ(related[0].to_id, deploys.id);
  // A related page is a suggestion of the proposal, so its link is weaker than derived_from:
  // inferred at 0.72 instead of confirmed at 1.0. It cites the evidence of the whole revision.
  EXPECT_EQ(related[0].confidence, 0.72);
  EXPECT_EQ(related[0].state, "inferred");
  EXPECT_EQ(related[0].evidence_ids, got.revision->evidence_ids);
}

TEST(AISynthesisResolve, AResolvedCandidateIsAnsweredAsItStandsAndNothingIsWritten) {
  SynthesisWorld s;
  AIWikiSynthesisRequest one = s.Request("Once");
  // One source and one claim keep the proposal from being applied at once, so there is a candidate
  // to resolve.
  one.source_ids = {s.a};
  one.claims.pop_back();
  AIWikiSynthesisResult accepted = StageAndAccept(s, one);
  ASSERT_TRUE(accepted.applied);
  uint64_t head = s.Head();
  // The second call asks for rejection, yet the answer reports applied, because it follows the
  // stored resolution and not the argument. It brings the candidate but no page.
  AIWikiSynthesisResult again = WorldMust(s.Resolve(accepted.candidate->id, false));
  EXPECT_TRUE(again.applied);
  EXPECT_FALSE(again.page.has_value());
  EXPECT_EQ(again.candidate->resolution, "accepted");
  EXPECT_EQ(s.Head(), head);

  AIWikiSynthesisRequest two = s.Request("Twice");
  two.source_ids = {s.a};
  two.claims.pop_back();
  AIWikiSynthesisResult staged = WorldMust(s.Submit(s.Authorized(two)));
  // Blanks around the candidate id are trimmed before the lookup.
  AIWikiSynthesisResult rejected = WorldMust(s.Resolve(" " + staged.candidate->id + " ", false));
  EXPECT_FALSE(rejected.applied);
  EXPECT_EQ(rejected.candidate->resolution, "rejected");
  EXPECT_EQ(s.w.Get<Candidate>("candidate", staged.candidate->id), *rejected.candidate);
  head = s.Head();
  // The reverse order holds as well: accepting a rejected candidate leaves it rejected and the
  // head where it was.
  EXPECT_FALSE(WorldMust(s.Resolve(staged.candidate->id, true)).applied);
  EXPECT_EQ(s.Head(), head);
}

TEST(AISynthesisResolve, AcceptingAfterThePageAppearedUpdatesIt) {
  SynthesisWorld s;
  AIWikiSynthesisRequest single = s.Request("Meanwhile");
  single.source_ids = {s.a};
  single.claims.pop_back();
  AIWikiSynthesisResult staged = WorldMust(s.Submit(s.Authorized(single)));
  ASSERT_FALSE(staged.applied);
  // A staged candidate creates no page, so the title is still free and this two-source request is
  // applied at once as revision 1.
  AIWikiSynthesisResult created = WorldMust(s.Submit(s.Authorized(s.Request("Meanwhile"))));
  ASSERT_TRUE(created.applied);
  // The candidate was staged as a new page. Accepting it finds the page now there and adds
  // revision 2 on top, with the revision created in between as its parent.
  AIWikiSynthesisResult accepted = WorldMust(s.Resolve(staged.candidate->id, true));
  ASSERT_TRUE(accepted.applied);
  EXPECT_EQ(accepted.page->id, created.page->id);
  EXPECT_EQ(accepted.revision->revision, 2);
  EXPECT_EQ(accepted.revision->parent_revision_id, created.revision->id);
}

TEST(AISynthesisResolve, AcceptanceChecksAgainWhatMayHaveChangedButNotTheGrant) {
  struct Case {
    const char* name;
    // Runs between staging and acceptance, and gets the request so that it can reach the very
    // source or span the proposal cites.
    std::function<void(SynthesisWorld&, const AIWikiSynthesisRequest&)> meanwhile;
    std::string want;  // empty: applied; %s: the changed object
  };
  // Twenty minutes is longer than the ten a grant lasts, and acceptance must still succeed.
  // Withdrawn source authorization and deletion barriers, however, are looked at again.
  const Case cases[] = {
      {"twenty minutes later, the grant expired",
       [](SynthesisWorld& s, const AIWikiSynthesisRequest&) { s.w.clock().Advance(std::chrono::minutes(20)); }, ""},
      {"the source stopped",
       [](SynthesisWorld& s, const AIWikiSynthesisRequest& r) {
         WorldMust(SetSourceAuthorization(s.ctx(), s.service(), r.source_ids[0], false));
       },
       "source %s is not authorized for knowledge synthesis"},
      {"a cited span behind a barrier",
       [](SynthesisWorld& s, const AIWikiSynthesisRequest& r) { s.Bar({r.claims[0].evidence_ids[0]}); },
       "knowledge object %s is behind an active deletion barrier"},
  };
  for (const Case& c : cases) {
    // A fresh world for each case, since a moved clock, a stopped source or a barrier would
    // otherwise carry over into the next one.
    SynthesisWorld s;
    AIWikiSynthesisRequest r = s.Request("Later");
    r.source_ids = {s.a};
    r.claims.pop_back();
    AIWikiSynthesisResult staged = WorldMust(s.Submit(s.Authorized(r)));
    ASSERT_TRUE(staged.candidate.has_value()) << c.name;
    c.meanwhile(s, r);
    const uint64_t head = s.Head();
    auto got = s.Resolve(staged.candidate->id, true);
    if (c.want.empty()) {
      EXPECT_TRUE(got && got->applied) << c.name << ": " << SynthesisErrorText(got);
      continue;
    }
    std::string want = c.want;
    // The ids exist only at run time. The message starting with source names the source; the other
    // one names the cited span.
    want.replace(want.find("%s"), 2, c.want.starts_with("source") ? s.a : r.claims[0].evidence_ids[0]);
    EXPECT_EQ(SynthesisErrorText(got), want) << c.name;
    EXPECT_EQ(s.Head(), head) << c.name << ": nothing written";
    // A refused acceptance leaves the candidate unresolved, so it has not been used up by the
    // failed attempt.
    EXPECT_FALSE(s.w.Get<Candidate>("candidate", staged.candidate->id).resolved_at.has_value()) << c.name;
  }
}

TEST(AISynthesisResolve, CandidatesThatAreNoSynthesisOrDoNotReadAsOneAreRefused) {
  SynthesisWorld s;
  // Saves a candidate directly, without a submission, which allows workflows and proposals that
  // submitting would not produce.
  auto stage = [&](std::string workflow, std::string proposal) {
    Candidate c;
    // Has to come before the two moves below, which leave the parameters without their text.
    c.id = stableID("candidate", {workflow, proposal});
    c.workflow = std::move(workflow);
    c.proposed_type = "wiki_page";
    c.proposed_object.bytes = std::move(proposal);
    c.risk = "medium";
    c.reason = "imported";
    c.created_at = s.w.clock().Now();
    WorldMust(s.service().store().Save(s.ctx(), stableID("op", {c.id}), "test", "candidate", c.id, c));
    return c.id;
  };
  // The workflow is checked before the proposal is read, and also when the candidate is to be
  // rejected, as the second call shows.
  EXPECT_EQ(SynthesisErrorText(s.Resolve(stage("", R"({"id":"x"})"), true)), "candidate is not an AI Wiki synthesis");
  EXPECT_EQ(SynthesisErrorText(s.Resolve(stage("ai_wiki_high_impact_claim", "{}"), false)),
            "candidate is not an AI Wiki synthesis");
  // Only the prefix is compared, because the rest is the decoder's own wording.
  EXPECT_TRUE(SynthesisErrorText(s.Resolve(stage("ai_wiki_synthesis", R"({"claims":"x"})"), true))
                  .starts_with("decode AI Wiki proposal: "));
  // This proposal decodes but lacks claims and more, so acceptance refuses it with the same text a
  // submission would get.
  EXPECT_EQ(SynthesisErrorText(s.Resolve(stage("ai_wiki_synthesis", R"({"title":"No claims","sourceIds":["s"]})"), true)),
            "AI Wiki synthesis requires page kind, readable content, sources, claims, provider/model, prompt hash, and "
            "risk");
  EXPECT_EQ(SynthesisErrorText(s.Resolve("candidate-none", true)), "knowledge object not found");
}

}  // namespace
}  // namespace kestrune::knowledge::search
