/*
 * Follows a synthesis request from normalization over binding to an existing page, validation and
 * policy checks to the point where it is applied or staged, and pins the error text of each
 * refusal. The world helpers build the request in stages: one step supplies the decision and audit
 * for the material sent to the model, another the decision that covers the resulting payload. The
 * order matters, because a request edited after a step no longer matches what that step
 * authorized, and most table cases use this to break one thing at a time. The consumption tests
 * then show that a decision backs one synthesis only, whether that was applied, staged or
 * rejected.
 */
#include "knowledge/search/ai_synthesis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "knowledge/search/ai_synthesis_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::search {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsAiSynthesis =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::SynthesisErrorText;
using testing::SynthesisWorld;
using testing::WorldMust;

// One text stands for a whole group of failures, from a blank summary to a malformed hash, so it
// does not tell which field was at fault.
const std::string kIncomplete =
    "AI Wiki synthesis requires page kind, readable content, sources, claims, provider/model, prompt hash, and risk";
const std::string kNoAudit = "AI Wiki synthesis requires the encrypted raw response audit for the same model boundary";
const std::string kConsumed = "AI Wiki synthesis policy decision has already been consumed";
const std::string kNotThisModel = "AI Wiki synthesis policy decision does not authorize this provider/model";
const std::string kExpired = "AI Wiki synthesis authorization is expired or revoked";

TEST(AISynthesisNormalisation, TextsAreTrimmedListsDeduplicatedAndAnEmptyRiskIsMedium) {
  AIWikiSynthesisRequest r;
  r.title = "  Title \n";
  r.provider = " openai ";
  r.policy_decision_id = " decision-1 ";
  // Entries are trimmed before they are compared: b, a, b and an empty one give b, a. The first
  // occurrence keeps its place and the empty entry is dropped.
  r.tags = {"b", " a", "b ", ""};
  r.source_ids = {"s1", "s1", " s2"};
  r.related_page_ids = {" ", "p"};
  r.claims = {SynthesisWorld::Claim(" subj ", " val ", {"e1", " e1", "e2"})};
  // The change summary and the audit id are left as written, blanks included, unlike the other
  // texts here.
  r.change_summary = "  kept as written ";
  r.raw_audit_id = " audit ";
  AIWikiSynthesisRequest n = compile::normalizeAIWikiSynthesisRequest(r);
  EXPECT_EQ(n.title, "Title");
  EXPECT_EQ(n.provider, "openai");
  EXPECT_EQ(n.policy_decision_id, "decision-1");
  EXPECT_EQ(n.tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(n.source_ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(n.related_page_ids, std::vector<std::string>{"p"});
  EXPECT_EQ(n.claims[0].subject, "subj");
  EXPECT_EQ(n.claims[0].value, "val");
  EXPECT_EQ(n.claims[0].evidence_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(n.risk, "medium");
  EXPECT_EQ(n.change_summary, "  kept as written ");
  EXPECT_EQ(n.raw_audit_id, " audit ");
  // Only an empty risk becomes medium. A risk with a leading blank passes through unchanged and is
  // turned down later by the validation.
  r.risk = " low";
  EXPECT_EQ(compile::normalizeAIWikiSynthesisRequest(r).risk, " low");
}

TEST(AISynthesisBinding, ATitleOfAnotherCaseBindsToItsPageAndAListingFailureIsReturned) {
  SynthesisWorld s;
  AIWikiSynthesisRequest r = s.Request("  dEPLOYS ");
  // Binding is given a normalized request, as the title still has blanks around it here.
  r = compile::normalizeAIWikiSynthesisRequest(r);
  AIWikiSynthesisRequest bound = WorldMust(compile::normalizeAIWikiSynthesisTarget(s.service(), r));
  ASSERT_FALSE(bound.target_page_id.empty());
  EXPECT_EQ(s.w.Get<WikiPage>("wiki_page", bound.target_page_id).title, "Deploys");
  // Binding to an existing page also raises the low risk of the default request to medium and
  // fills in a change summary, so the proposal goes to review.
  EXPECT_EQ(bound.risk, "medium");
  EXPECT_EQ(bound.change_summary, "同名知识页已存在，需要核验合并");

  // A page named by the caller that a deletion covers is not a target.
  r.target_page_id = bound.target_page_id;
  s.Bar({bound.target_page_id});
  EXPECT_EQ(compile::normalizeAIWikiSynthesisTarget(s.service(), r).error().Text(),
            "knowledge object " + bound.target_page_id + " is behind an active deletion barrier");

  // Replaces the page listing with one that fails, to show that the error comes back as it is and
  // is not taken for finding no page of that title.
  ServiceHooks hooks = compile::testing::MaterialHooks(std::make_shared<uint64_t>(0));
  hooks.list_wiki_pages = [](Service&, const ListOptions&) -> Result<std::vector<WikiPage>> {
    return Fail(Error::New("wiki listing failed"));
  };
  knowledge::testing::ServiceWorld bare;
  auto failing = bare.Open(hooks);
  // With a target already named, the title would not have to be looked up; clearing it forces the
  // listing.
  r.target_page_id.clear();
  EXPECT_EQ(compile::normalizeAIWikiSynthesisTarget(*failing, r).error().Text(), "wiki listing failed");
}

// Each case breaks one check of the validation, in its order; cases marked to pass
// get a derive decision of their own and must be taken.
TEST(AISynthesisValidation, EachFailureHasItsOwnTextAndOnlyTheFirstIsReported) {
  SynthesisWorld s;
  // The input decision of a separate send. It is valid in itself but belongs to another answer
  // than the one each case uses.
  const std::string other_send = s.Sent(s.Request()).input_policy_decision_id;
  const std::string assistant = s.Evidence(s.chat.source_id, "assistant").at(0);
  const std::string user = s.Evidence(s.chat.source_id, "user").at(0);
  const std::string barred = s.Ev(s.c);
  // The barrier stays for the whole table, so the cases other than the one about it must not cite
  // this span.
  s.Bar({barred});
  struct Case {
    const char* name;
    std::function<void(AIWikiSynthesisRequest&)> edit;
    std::string want;  // empty: taken
  };
  const Time day = Time::Date(2026, 1, 2, 0, 0, 0, 0);
  const Case cases[] = {
      {"blank summary", [](AIWikiSynthesisRequest& r) { r.summary = " "; }, kIncomplete},
      {"unknown page kind", [](AIWikiSynthesisRequest& r) { r.page_kind = "essay"; }, kIncomplete},
      {"risk with a leading blank", [](AIWikiSynthesisRequest& r) { r.risk = " low"; }, kIncomplete},
      {"prompt hash not a hash", [](AIWikiSynthesisRequest& r) { r.prompt_template_hash = "abc"; }, kIncomplete},
      {"input manifest not a hash", [](AIWikiSynthesisRequest& r) { r.input_manifest_hash += "0"; }, kIncomplete},
      {"no claims", [](AIWikiSynthesisRequest& r) { r.claims.clear(); }, kIncomplete},
      {"no raw audit", [](AIWikiSynthesisRequest& r) { r.raw_audit_id.clear(); }, kIncomplete},
      {"incomplete and without audit: the first is told",
       [](AIWikiSynthesisRequest& r) {
         r.body.clear();
         r.raw_audit_id = "ai-audit-none";
       },
       kIncomplete},
      {"missing audit", [](AIWikiSynthesisRequest& r) { r.raw_audit_id = "ai-audit-none"; }, kNoAudit},
      {"audit of another input decision", [&](AIWikiSynthesisRequest& r) { r.input_policy_decision_id = other_send; },
       kNoAudit},
      {"audit of another model", [](AIWikiSynthesisRequest& r) { r.model = "gpt-other"; }, kNoAudit},
      {"audit behind a barrier", [&](AIWikiSynthesisRequest& r) { s.Bar({r.raw_audit_id}); },
       "knowledge object %s is behind an active deletion barrier"},
      {"provider in another case", [](AIWikiSynthesisRequest& r) { r.provider = "OpenAI"; }, ""},
      {"a claim without evidence", [](AIWikiSynthesisRequest& r) { r.claims[1].evidence_ids = {" "}; },
       "every AI synthesized claim requires subject, predicate, value, and evidence"},
      {"validity end a second before start",
       [&](AIWikiSynthesisRequest& r) {
         // Only an end before the start is refused. The case after this one sets both to the same
         // instant and is taken.
         r.claims[0].valid_from = day;
         r.claims[0].valid_to = day.Add(-std::chrono::seconds(1));
       },
       "AI synthesized claim has invalid validity interval"},
      {"validity over one instant",
       [&](AIWikiSynthesisRequest& r) {
         r.claims[0].valid_from = day;
         r.claims[0].valid_to = day;
       },
       ""},
      {"a missing span", [](AIWikiSynthesisRequest& r) { r.claims[0].evidence_ids.push_back("evidence-none"); },
       "AI synthesized claim evidence is unavailable: knowledge object not found"},
      {"a span behind a barrier", [&](AIWikiSynthesisRequest& r) { r.claims[0].evidence_ids = {barred}; },
       "knowledge object " + barred + " is behind an active deletion barrier"},
      {"assistant evidence alone",
       [&](AIWikiSynthesisRequest& r) {
         r.source_ids.push_back(s.chat.source_id);
         r.claims[1].evidence_ids = {assistant};
       },
       "assistant-only evidence is an unconfirmed proposal and cannot become synthesized durable knowledge"},
      {"assistant and user evidence",
       [&](AIWikiSynthesisRequest& r) {
         r.source_ids.push_back(s.chat.source_id);
         // One user span beside the assistant's is enough; the refusal is for claims resting on
         // assistant spans alone.
         r.claims[1].evidence_ids = {assistant, user};
       },
       ""},
      {"spans without a role", [](AIWikiSynthesisRequest&) {}, ""},
  };
  for (const Case& c : cases) {
    // Every case gets its own title, so a page created by a case that passes cannot become the
    // target of a later one.
    AIWikiSynthesisRequest r = s.Request(std::string("Case ") + c.name);
    r.source_ids.push_back(s.chat.source_id);  // the material holds the conversation too
    // Sent before the edit, so the audit and the input decision fit the unedited request and the
    // edit is the only thing out of line.
    r = s.Sent(r);
    c.edit(r);
    // Only cases meant to pass need an output decision, made after the edit so that it covers the
    // edited payload. The others have to fail before that decision is looked at, which is why
    // their expected texts concern validation.
    if (c.want.empty()) r = s.Derived(r);
    std::string want = c.want;
    // The audit id is created during the run, so the expected text can only be completed here.
    if (want.find("%s") != std::string::npos) want.replace(want.find("%s"), 2, r.raw_audit_id);
    const std::string got = SynthesisErrorText(s.Submit(r));
    EXPECT_EQ(got, want.empty() ? "no error" : want) << c.name;
  }
}

TEST(AISynthesisPolicy, EachDecisionCheckRefusesWithItsOwnText) {
  SynthesisWorld s;
  struct Case {
    const char* name;
    std::function<void(AIWikiSynthesisRequest&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"no output decision", [](AIWikiSynthesisRequest& r) { r.policy_decision_id.clear(); },
       "AI Wiki synthesis requires the prior policy decision that authorized the model boundary"},
      {"a send decision as output", [](AIWikiSynthesisRequest& r) { r.policy_decision_id = r.input_policy_decision_id; },
       kNotThisModel},
      {"a decision of another provider",
       [&](AIWikiSynthesisRequest& r) {
         // The second argument changes the policy check before the decision is made. The decision
         // is a real one, but for another provider than the request names.
         r = s.Derived(r, [](PolicyCheckRequest& c) { c.provider = "anthropic"; });
       },
       kNotThisModel},
      {"a decision of the purpose in other letters",
       [&](AIWikiSynthesisRequest& r) {
         // The purpose must match letter for letter, whereas a provider in another case is
         // accepted by the validation test above.
         r = s.Derived(r, [](PolicyCheckRequest& c) { c.purpose = "Organize knowledge"; });
       },
       kNotThisModel},
      {"a payload other than the authorised one", [](AIWikiSynthesisRequest& r) { r.body = "Something else."; },
       "AI Wiki synthesis payload does not match the authorized manifest"},
      {"an unreadable input decision", [&](AIWikiSynthesisRequest& r) { s.Bar({r.input_policy_decision_id}); },
       "AI Wiki synthesis input policy decision is unavailable: knowledge object %s is behind an active deletion "
       "barrier"},
      {"an input decision of another manifest",
       [&](AIWikiSynthesisRequest& r) {
         // The output decision is made anew after the change, so the payload matches again and the
         // mismatch with the input decision is the one left to report.
         r.input_manifest_hash = std::string(64, 'e');
         r = s.Derived(r);
       },
       "AI Wiki synthesis input decision does not match the model-visible material"},
      {"a prompt other than the schema's",
       [&](AIWikiSynthesisRequest& r) {
         // Again derived after the edit: both decisions fit, and only the comparison with the
         // prompt of the schema fails.
         r.prompt_template_hash = std::string(64, 'c');
         r = s.Derived(r);
       },
       "AI Wiki synthesis prompt does not match the active knowledge schema"},
      {"a source outside the decision",
       [&](AIWikiSynthesisRequest& r) {
         r.source_ids.push_back(s.c);
         // Takes the last source out of the check but leaves it in the request, so the decision
         // covers one source fewer than the proposal uses.
         r = s.Derived(r, [](PolicyCheckRequest& c) { c.source_ids.pop_back(); });
       },
       "AI Wiki synthesis source %c was not authorized"},
  };
  for (const Case& c : cases) {
    // Starts from a request that would be accepted, so the refusal comes from the edit alone.
    AIWikiSynthesisRequest r = s.Authorized(s.Request(std::string("Policy ") + c.name));
    c.edit(r);
    std::string want = c.want;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, r.input_policy_decision_id);
    // The %c placeholder stands for the source left out of the decision, %s above for the input
    // decision.
    if (auto at = want.find("%c"); at != std::string::npos) want.replace(at, 2, s.c);
    const uint64_t head = s.Head();
    EXPECT_EQ(SynthesisErrorText(s.Submit(r)), want) << c.name;
    EXPECT_EQ(s.Head(), head) << c.name << ": a refused submission writes nothing";
  }
}

TEST(AISynthesisPolicy, ADeriveGrantExpiredOrRevokedNoLongerAllows) {
  {
    SynthesisWorld s;
    AIWikiSynthesisRequest r = s.Authorized(s.Request());
    // The grant lasts ten minutes, 600 seconds, so 601 is just past its end; the last part of this
    // test submits after 500 and succeeds.
    s.w.clock().Advance(std::chrono::seconds(601));
    EXPECT_EQ(SynthesisErrorText(s.Submit(r)), kExpired);
  }
  {
    SynthesisWorld s;
    AIWikiSynthesisRequest r = s.Authorized(s.Request());
    const PolicyDecision derive = s.w.Get<PolicyDecision>("policy_decision", r.policy_decision_id);
    // One second is far from the expiry, so the refusal that follows can only come from the
    // revocation.
    s.w.clock().Advance(std::chrono::seconds(1));
    for (const std::string& grant : derive.grant_ids) WorldMust(RevokePolicy(s.ctx(), s.service(), grant));
    EXPECT_EQ(SynthesisErrorText(s.Submit(r)), kExpired);
  }
  SynthesisWorld s;
  AIWikiSynthesisRequest r = s.Authorized(s.Request());
  s.w.clock().Advance(std::chrono::seconds(500));
  EXPECT_TRUE(WorldMust(s.Submit(r)).applied) << "still inside the grant's ten minutes";
}

TEST(AISynthesisConsumption, AnOutputDecisionBacksOneSynthesisEvenWhenItWasRejected) {
  SynthesisWorld s;
  AIWikiSynthesisRequest applied = s.Authorized(s.Request());
  ASSERT_TRUE(WorldMust(s.Submit(applied)).applied);
  EXPECT_TRUE(WorldMust(aiSynthesisDecisionUsed(s.service(), applied.policy_decision_id)));
  EXPECT_EQ(SynthesisErrorText(s.Submit(applied)), kConsumed) << "the same proposal again";
  AIWikiSynthesisRequest other = s.Request("Another page");
  // Reuses the spent decision without any authorization for the new title. The answer is still
  // that the decision was consumed, which shows that this check comes first.
  other.policy_decision_id = applied.policy_decision_id;
  EXPECT_EQ(SynthesisErrorText(s.Submit(other)), kConsumed) << "refused before anything else is checked";

  AIWikiSynthesisRequest single = s.Request("Single source");
  single.source_ids = {s.a};
  single.claims.pop_back();
  single = s.Authorized(single);
  AIWikiSynthesisResult staged = WorldMust(s.Submit(single));
  ASSERT_FALSE(staged.applied);
  // Rejecting does not give the decision back: the resolved candidate still holds the proposal
  // that names it.
  ASSERT_FALSE(WorldMust(s.Resolve(staged.candidate->id, false)).applied);
  EXPECT_EQ(SynthesisErrorText(s.Submit(single)), kConsumed);
  // Blanks around the id are trimmed, and an id of blanks only counts as unused instead of
  // matching records without a decision.
  EXPECT_TRUE(WorldMust(aiSynthesisInputDecisionUsed(s.service(), " " + single.input_policy_decision_id + " ")));
  EXPECT_FALSE(WorldMust(aiSynthesisInputDecisionUsed(s.service(), "  ")));
  EXPECT_FALSE(WorldMust(aiSynthesisDecisionUsed(s.service(), "decision-unused")));
}

TEST(AISynthesisConsumption, AnInputDecisionBacksOneSynthesis) {
  SynthesisWorld s;
  AIWikiSynthesisRequest first = s.Derived(s.Sent(s.Request()));
  ASSERT_TRUE(WorldMust(s.Submit(first)).applied);
  AIWikiSynthesisRequest second = first;
  second.title = "A second page from one answer";
  // A new output decision over the same input decision: the first consumption check passes and the
  // one on the input has to refuse.
  second = s.Derived(second);
  EXPECT_EQ(SynthesisErrorText(s.Submit(second)), "AI Wiki synthesis input policy decision has already been consumed");
}

// Candidates written by others: one whose proposal does not read as a request backs
// nothing; one that writes the decision id with an escape still holds it.
TEST(AISynthesisConsumption, ProposalsAreReadAsRequestsWhateverTheirSpelling) {
  SynthesisWorld s;
  AIWikiSynthesisRequest r = s.Authorized(s.Request());
  auto stage = [&](std::string proposal) {
    Candidate c;
    c.id = stableID("candidate", {proposal});
    c.workflow = "ai_wiki_synthesis";
    c.proposed_type = "wiki_page";
    c.proposed_object.bytes = std::move(proposal);
    c.risk = "medium";
    c.reason = "imported";
    c.created_at = s.w.clock().Now();
    WorldMust(s.service().store().Save(s.ctx(), stableID("op", {c.id}), "test", "candidate", c.id, c));
  };
  // The decision id stands in the text, but claims has the wrong type and the proposal cannot be
  // decoded, so the decision still counts as free.
  stage(R"({"policyDecisionId":")" + r.policy_decision_id + R"(","claims":"not a list"})");
  EXPECT_FALSE(WorldMust(aiSynthesisDecisionUsed(s.service(), r.policy_decision_id)));
  std::string escaped = r.policy_decision_id;
  // JSON reads this escape as the letter d, so the decoded id is the same while the stored bytes
  // do not contain it. A plain text search over proposals would miss it.
  escaped.replace(0, 1, "\\u0064");  // "d" of "decision-"
  // The escape is right only if the id begins with d; with another id format this assertion stops
  // the case.
  ASSERT_EQ(r.policy_decision_id[0], 'd');
  stage(R"({"policyDecisionId":")" + escaped + R"("})");
  EXPECT_TRUE(WorldMust(aiSynthesisDecisionUsed(s.service(), r.policy_decision_id)));
  EXPECT_EQ(SynthesisErrorText(s.Submit(r)), kConsumed);
}

// One table over what decides between applying at once and staging for review.
TEST(AISynthesisSubmission, OnlyANewLowRiskPageOnTwoSourcesOfAPlainKindIsAppliedAtOnce) {
  SynthesisWorld s;
  struct Case {
    const char* name;
    std::function<void(AIWikiSynthesisRequest&)> edit;
    bool applied;
  };
  const Case cases[] = {
      {"low entity on two sources", [](AIWikiSynthesisRequest& r) { r.page_kind = "entity"; }, true},
      {"low reference on two sources", [](AIWikiSynthesisRequest& r) { r.page_kind = "reference"; }, true},
      {"low entity on one source",
       [](AIWikiSynthesisRequest& r) {
         r.page_kind = "entity";
         r.source_ids.pop_back();
         r.claims.pop_back();
       },
       false},
      {"low entity on one source named twice",
       [](AIWikiSynthesisRequest& r) {
         r.page_kind = "entity";
         // Two entries for one source count as one, so repeating a source does not get a page
         // applied without review.
         r.source_ids = {r.source_ids[0], r.source_ids[0]};
         r.claims.pop_back();
       },
       false},
      {"low project on three sources",
       [&](AIWikiSynthesisRequest& r) {
         // Three sources do not help here: the page kind alone sends a project to review.
         r.page_kind = "project";
         r.source_ids.push_back(s.c);
         r.claims.push_back(SynthesisWorld::Claim("pager", "weekly", {s.Ev(s.c)}));
       },
       false},
      {"low decision", [](AIWikiSynthesisRequest& r) { r.page_kind = "decision"; }, false},
      {"medium topic", [](AIWikiSynthesisRequest& r) { r.risk = "medium"; }, false},
      {"high topic", [](AIWikiSynthesisRequest& r) { r.risk = "high"; }, false},
      {"empty risk", [](AIWikiSynthesisRequest& r) { r.risk.clear(); }, false},
      {"a named target", [&](AIWikiSynthesisRequest& r) { r.target_page_id = s.All<WikiPage>("wiki_page")[0].id; },
       false},
  };
  for (const Case& c : cases) {
    // The titles differ from case to case, since a page applied earlier under the same title would
    // force the next case into staging.
    AIWikiSynthesisRequest r = s.Request(std::string("Rule ") + c.name);
    c.edit(r);
    AIWikiSynthesisResult got = WorldMust(s.Submit(s.Authorized(r)));
    EXPECT_EQ(got.applied, c.applied) << c.name;
    // An applied submission answers with page, revision and derivation and without a candidate; a
    // staged one does the reverse, as checked below.
    if (c.applied) {
      EXPECT_FALSE(got.candidate.has_value()) << c.name;
      EXPECT_TRUE(got.page && got.revision && got.derivation) << c.name;
      continue;
    }
    ASSERT_TRUE(got.candidate.has_value()) << c.name;
    EXPECT_FALSE(got.page.has_value()) << c.name;
    const Candidate stored = s.w.Get<Candidate>("candidate", got.candidate->id);
    EXPECT_EQ(stored, *got.candidate) << c.name;
    EXPECT_EQ(stored.workflow, "ai_wiki_synthesis");
    EXPECT_EQ(stored.proposed_type, "wiki_page");
    EXPECT_EQ(stored.reason, "AI 建议更新知识内容，需要核验") << c.name;
    // An empty risk shows up as medium in the candidate, which is also why that case is staged.
    EXPECT_EQ(stored.risk, r.risk.empty() ? "medium" : r.risk) << c.name;
    EXPECT_FALSE(stored.resolved_at.has_value());
    AIWikiSynthesisRequest proposal;
    // FromJson returns an error on failure, so false means that the proposal was read.
    ASSERT_FALSE(FromJson(WorldMust(ParseJson(stored.proposed_object.bytes)), &proposal));
    EXPECT_FALSE(proposal.policy_decision_id.empty()) << "the staged proposal keeps its decision";
    // The id follows from the hash of the proposal's bytes, so staging the same proposal again
    // gives the same id and not a second candidate.
    EXPECT_EQ(stored.id, stableID("candidate", {"ai-wiki-synthesis", hashBytes(stored.proposed_object.bytes)}));
    std::vector<std::string> evidence;
    for (const AIWikiClaimProposal& claim : proposal.claims) {
      evidence.insert(evidence.end(), claim.evidence_ids.begin(), claim.evidence_ids.end());
    }
    // The candidate gathers the evidence of all claims in claim order, each span once.
    EXPECT_EQ(stored.evidence_ids, uniqueStrings(evidence)) << c.name;
  }
}

TEST(AISynthesisSubmission, APageOfTheSameTitleInAnotherCaseStagesTheProposalAgainstIt) {
  SynthesisWorld s;
  const WikiPage deploys = [&] {
    for (const WikiPage& p : s.All<WikiPage>("wiki_page"))
      if (p.title == "Deploys") return p;
    return WikiPage{};
  }();
  ASSERT_FALSE(deploys.id.empty());
  AIWikiSynthesisResult got = WorldMust(s.Submit(s.Authorized(s.Request("DEPLOYS"))));
  ASSERT_FALSE(got.applied);
  AIWikiSynthesisRequest proposal;
  ASSERT_FALSE(FromJson(WorldMust(ParseJson(got.candidate->proposed_object.bytes)), &proposal));
  // The request named no target. The stored proposal carries the page found by title, so resolving
  // it later works against that page.
  EXPECT_EQ(proposal.target_page_id, deploys.id);
  EXPECT_EQ(proposal.risk, "medium");
  EXPECT_EQ(got.candidate->risk, "medium");
  EXPECT_EQ(got.candidate->reason, "同名知识页已存在，需要核验合并");

  AIWikiSynthesisRequest summarised = s.Request("deploys");
  summarised.change_summary = "merge the schedule";
  got = WorldMust(s.Submit(s.Authorized(summarised)));
  // A change summary given by the caller is kept and becomes the reason; the fixed text is used
  // only where there was none.
  EXPECT_EQ(got.candidate->reason, "merge the schedule");
}

}  // namespace
}  // namespace kestrune::knowledge::search
