/*
 * Holds the authorization of model proposals to its rules, against a real store filled by
 * captures. OutputScene builds the chain a proposal depends on, from captured sources through the
 * "send" decision to the raw audit, and Request() gives a proposal that passes. The tests then
 * change one thing at a time and compare exact error texts, or look at the stored decision. Two
 * tests stand apart: one calls the title binding directly, and the last pins the manifest hash to
 * a fixed encoding, without a scene.
 */
#include "knowledge/compile/synthesis_request.h"

#include <gtest/gtest.h>

#include "i18n/testing.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/material_test_world.h"
#include "knowledge/policy.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::MaterialWorld;
using testing::WorldMust;

// Material of a compiled note and of a conversation sent under a "send" decision, its
// raw answer audited, and a proposal built from it.
struct OutputScene {
  MaterialWorld w;
  capture::CaptureResult note, chat;
  AISynthesisMaterial material;
  PolicyDecision send;
  AIRawAudit audit;
  std::string user_span, assistant_span;

  // Each step feeds the next: the captures give the material, the material gives the hash and the
  // "send" decision, and that decision's id ties the audit to it. Another order would leave an id
  // empty.
  OutputScene() {
    note = w.Compiled("Deploys run at noon on Fridays.", "Deploys", "p1");
    capture::CaptureRequest conv;
    conv.source_type = "conversation";
    conv.title = "Chat";
    conv.session_path = "/sessions/chat.jsonl";
    conv.project_id = "p1";
    conv.compile_literal = true;
    conv.messages = {{"m1", "user", "Where are the logs kept?"}, {"m2", "assistant", "Under /var/log/app."}};
    chat = WorldMust(w.Capture(conv));
    material = WorldMust(w.Material({note.source_id, chat.source_id}, "p1"));
    // The role is read from the stored evidence, and the two conversation spans are kept by role
    // so that cases can cite the assistant with or without the user.
    for (const AISynthesisMaterialSpan& s : material.spans) {
      EvidenceSpan e = w.Get<EvidenceSpan>("evidence_span", s.evidence_id);
      if (e.speaker_role == "user") user_span = e.id;
      if (e.speaker_role == "assistant") assistant_span = e.id;
    }
    // Built from the same provider, model, prompts and material that are passed on to the
    // authorization, so the decision stands for exactly this input.
    const std::string hash = AISynthesisInputManifestHash("openai", "gpt-test", "sys", "user", material);
    send = WorldMust(AuthorizeAISynthesisInput(w.ctx(), w.service(), "openai", "gpt-test", "sys", material, "user", hash));
    audit.id = "ai-audit-00000000000000000000000000000001";
    // The output checks compare this id, the provider and the model; they don't decrypt the
    // answer, so placeholder ciphertext is enough.
    audit.input_policy_decision_id = send.id;
    audit.provider = "openai";
    audit.model = "gpt-test";
    audit.nonce = "bm9uY2U";
    audit.ciphertext = "Y2lwaGVy";
    audit.plaintext_hash = std::string(64, 'a');
    audit.algorithm = "AES-256-GCM";
    audit.created_at = w.clock().Now();
    WorldMust(RecordAIRawAudit(w.ctx(), w.service(), audit));
  }
  // Untidy on purpose, so that passing also exercises normalisation: a padded title and subject, a
  // repeated source, a blank project, no risk, and provider and model in another case than the
  // decision's.
  AIWikiSynthesisRequest Request() const {
    AIWikiSynthesisRequest r;
    r.page_kind = "topic";
    r.title = " Release schedule ";
    r.summary = "When things ship.";
    r.body = "Deploys run at noon on Fridays.";
    r.project_ids = {"p1", " "};
    r.source_ids = {note.source_id, note.source_id};
    AIWikiClaimProposal claim;
    claim.subject = " deploys ";
    claim.predicate = "run at";
    claim.value = "noon on Fridays";
    claim.evidence_ids = {material.evidence_ids[0]};
    r.claims = {claim};
    r.provider = "OpenAI";
    r.model = "GPT-test";
    r.prompt_template_hash = std::string(64, 'd');
    r.input_policy_decision_id = send.id;
    r.input_manifest_hash = send.manifest_hash;
    r.raw_audit_id = audit.id;
    return r;
  }
  Result<AIWikiSynthesisRequest> Authorize(AIWikiSynthesisRequest r) {
    return AuthorizeAISynthesisOutput(w.ctx(), w.service(), std::move(r));
  }
};

// Success becomes a text too, so a case that is wrongly accepted shows up as a plain mismatch.
std::string OutputErrorText(const Result<AIWikiSynthesisRequest>& got) { return got ? "no error" : got.error().Text(); }

TEST(SynthesisOutput, AProposalInsideItsSendDecisionGetsADeriveDecision) {
  OutputScene s;
  AIWikiSynthesisRequest got = WorldMust(s.Authorize(s.Request()));
  EXPECT_EQ(got.title, "Release schedule");
  EXPECT_EQ(got.risk, "medium");
  EXPECT_EQ(got.source_ids, std::vector<std::string>{s.note.source_id});
  EXPECT_EQ(got.claims[0].subject, "deploys");
  ASSERT_FALSE(got.policy_decision_id.empty());
  PolicyDecision derive = s.w.Get<PolicyDecision>("policy_decision", got.policy_decision_id);
  EXPECT_TRUE(derive.allowed);
  EXPECT_EQ(derive.operation, "derive");
  // The returned request already carries the decision's id, while the stored hash was taken before
  // it existed. They agree only because the hash leaves that id out.
  EXPECT_EQ(derive.manifest_hash, synthesisManifestHash(got));
  EXPECT_EQ(derive.evidence_ids, std::vector<std::string>{s.material.evidence_ids[0]});
  AIWikiSynthesisRequest without = got;
  without.policy_decision_id.clear();
  EXPECT_EQ(synthesisManifestHash(without), synthesisManifestHash(got));
  AIWikiSynthesisRequest back;
  // FromJson returns an Error, so false means the request was decoded.
  ASSERT_FALSE(FromJson(Json(got), &back));
  EXPECT_EQ(back, got);
}

TEST(SynthesisOutput, ProposalsLeavingTheBoundaryAreRefused) {
  OutputScene s;
  // Readable evidence of the same project that never entered the material: it passes the claim
  // checks and fails only against the "send" decision.
  const std::string other = s.w.Compiled("Unrelated text kept apart.", "Apart", "p1").evidence_id;
  const std::string boundary = "AI synthesis output exceeds the exact authorized input evidence boundary";
  struct Case {
    const char* name;
    std::function<void(AIWikiSynthesisRequest&)> edit;
    std::string want;
  };
  // The expected text also pins the order of checks. Another model breaks the audit and the "send"
  // decision alike, but the audit is compared first, so its error is the one reported.
  const Case cases[] = {
      {"foreign evidence", [&](AIWikiSynthesisRequest& r) { r.claims[0].evidence_ids = {other}; }, boundary},
      {"another knowledge set", [](AIWikiSynthesisRequest& r) { r.knowledge_set_id = "set-9"; }, boundary},
      {"a source outside the decision", [&](AIWikiSynthesisRequest& r) { r.source_ids.push_back("source-else"); }, boundary},
      {"another project", [](AIWikiSynthesisRequest& r) { r.project_ids = {"p2"}; }, boundary},
      {"another input manifest", [](AIWikiSynthesisRequest& r) { r.input_manifest_hash = std::string(64, 'e'); }, boundary},
      {"incomplete", [](AIWikiSynthesisRequest& r) { r.summary = " "; },
       "AI Wiki synthesis requires page kind, readable content, sources, claims, provider/model, prompt hash, and risk"},
      {"bad page kind", [](AIWikiSynthesisRequest& r) { r.page_kind = "essay"; },
       "AI Wiki synthesis requires page kind, readable content, sources, claims, provider/model, prompt hash, and risk"},
      {"audit of another model", [](AIWikiSynthesisRequest& r) { r.model = "gpt-other"; },
       "AI Wiki synthesis requires the encrypted raw response audit for the same model boundary"},
      {"audit of another decision", [](AIWikiSynthesisRequest& r) { r.input_policy_decision_id = "decision-else"; },
       "AI Wiki synthesis requires the encrypted raw response audit for the same model boundary"},
      {"a claim without value", [](AIWikiSynthesisRequest& r) { r.claims[0].value = ""; },
       "every AI synthesized claim requires subject, predicate, value, and evidence"},
      {"validity end before start",
       [](AIWikiSynthesisRequest& r) {
         // The end falls one second before the start, the nearest miss at whole seconds.
         r.claims[0].valid_from = Time::Date(2026, 1, 2, 0, 0, 0, 0);
         r.claims[0].valid_to = Time::Date(2026, 1, 1, 23, 59, 59, 0);
       },
       "AI synthesized claim has invalid validity interval"},
      {"missing evidence", [](AIWikiSynthesisRequest& r) { r.claims[0].evidence_ids = {"evidence-none"}; },
       "AI synthesized claim evidence is unavailable: knowledge object not found"},
      {"assistant-only evidence", [&](AIWikiSynthesisRequest& r) { r.claims[0].evidence_ids = {s.assistant_span}; },
       "assistant-only evidence is an unconfirmed proposal and cannot become synthesized durable knowledge"},
  };
  for (const Case& c : cases) {
    // A fresh request for each case keeps one edit from leaking into the next.
    AIWikiSynthesisRequest r = s.Request();
    c.edit(r);
    EXPECT_EQ(OutputErrorText(s.Authorize(r)), c.want) << c.name;
  }
  AIWikiSynthesisRequest both = s.Request();
  both.source_ids = {s.chat.source_id};
  both.claims[0].evidence_ids = {s.assistant_span, s.user_span};
  both.claims[0].valid_from = Time::Date(2026, 1, 2, 0, 0, 0, 0);
  // Equal bounds are the limit the interval check still accepts, as it refuses only an end before
  // the start.
  both.claims[0].valid_to = both.claims[0].valid_from;
  EXPECT_TRUE(s.Authorize(both)) << "assistant with user evidence, over an empty interval";
}

TEST(SynthesisOutput, AProposalPastTheGrantIsDeniedAndTheDenialKept) {
  OutputScene s;
  // The clock moves after the "send" decision and audit were stored. Both still match the request,
  // so the boundary comparison passes and the refusal comes from EvaluatePolicy.
  s.w.clock().Advance(std::chrono::seconds(601));
  const size_t decisions = WorldMust(s.w.store().List("policy_decision")).size();
  EXPECT_EQ(OutputErrorText(s.Authorize(s.Request())),
            std::string("AI synthesis output denied: ") + std::string(kPolicyReasonNoGrant));
  // Exactly one more decision: the denial itself is stored, though the caller gets only an error.
  EXPECT_EQ(WorldMust(s.w.store().List("policy_decision")).size(), decisions + 1);
}

TEST(SynthesisOutput, AProposalIsBoundToThePageOfItsTitle) {
  // The summary the binding writes, in the Chinese interface's own bytes.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  OutputScene s;
  AIWikiSynthesisRequest r = s.Request();
  // Padding and case both differ from the note's page "Deploys". The trim removes the first, and
  // normalizeText on both titles evens out the second.
  r.title = "  DEPLOYS ";
  r.risk = "low";
  AIWikiSynthesisRequest bound = WorldMust(normalizeAIWikiSynthesisTarget(s.w.service(), normalizeAIWikiSynthesisRequest(r)));
  EXPECT_EQ(bound.target_page_id, s.note.wiki_page_id);
  EXPECT_EQ(bound.risk, "medium");
  EXPECT_EQ(bound.change_summary, "同名知识页已存在，需要核验合并");
  // The title still matches, so this shows that binding keeps a higher risk and a given change
  // summary.
  r.risk = "high";
  r.change_summary = "merge the schedule";
  bound = WorldMust(normalizeAIWikiSynthesisTarget(s.w.service(), normalizeAIWikiSynthesisRequest(r)));
  EXPECT_EQ(bound.risk, "high");
  EXPECT_EQ(bound.change_summary, "merge the schedule");
  r.title = "Something new";
  bound = WorldMust(normalizeAIWikiSynthesisTarget(s.w.service(), normalizeAIWikiSynthesisRequest(r)));
  EXPECT_TRUE(bound.target_page_id.empty());
}

}  // namespace
}  // namespace kestrune::knowledge::compile

namespace kestrune::knowledge::compile {
namespace {

// The fixture both writers of the hash are held to: markup in the title, qualifiers
// given in either order, a validity start in its own zone.
AIWikiSynthesisRequest GoldenRequest(bool reversed) {
  AIWikiSynthesisRequest r;
  r.page_kind = "topic";
  r.title = "Deploys <noon> & rollbacks";
  r.summary = "s";
  r.body = "b";
  r.source_ids = {"source-1"};
  AIWikiClaimProposal claim;
  claim.subject = "deploys";
  claim.predicate = "run at";
  claim.value = "noon";
  // The same two pairs go in by either order; std::map sorts them by key, so "env" is encoded
  // before "zone" both times.
  if (reversed) {
    claim.qualifiers.emplace("zone", "UTC+8");
    claim.qualifiers.emplace("env", "prod");
  } else {
    claim.qualifiers.emplace("env", "prod");
    claim.qualifiers.emplace("zone", "UTC+8");
  }
  claim.evidence_ids = {"evidence-1"};
  // 500000000 nanoseconds are half a second and 8 * 3600 seconds an offset of eight hours, giving
  // 09:30:00.5+08:00. The encoding keeps that zone and doesn't convert to 01:30 UTC.
  claim.valid_from = Time::Date(2026, 3, 1, 9, 30, 0, 500000000, 8 * 3600);
  r.claims = {claim};
  r.provider = "openai";
  r.model = "gpt-test";
  r.prompt_template_hash = std::string(64, 'a');
  r.input_policy_decision_id = "decision-in";
  r.input_manifest_hash = std::string(64, 'b');
  r.risk = "low";
  r.raw_audit_id = "ai-audit-1";
  return r;
}

TEST(SynthesisManifestHash, IsTheHashOfTheCanonicalEncodingWithoutTheOutputDecision) {
  // Written out by hand, so it also fixes key order, the escaping of <, > and &, and the absence
  // of empty fields such as tags and validTo.
  const std::string encoding =
      R"({"pageKind":"topic","title":"Deploys \u003cnoon\u003e \u0026 rollbacks","summary":"s","body":"b",)"
      R"("sourceIds":["source-1"],"claims":[{"subject":"deploys","predicate":"run at","value":"noon",)"
      R"("qualifiers":{"env":"prod","zone":"UTC+8"},"evidenceIds":["evidence-1"],)"
      R"("validFrom":"2026-03-01T09:30:00.5+08:00"}],"provider":"openai","model":"gpt-test",)"
      R"("promptTemplateHash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("inputPolicyDecisionId":"decision-in",)"
      R"("inputManifestHash":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
      R"("risk":"low","rawAuditId":"ai-audit-1"})";
  const std::string golden = "8612def70da3adfe5f38f536545d5f072afd560bcea1caa542b49e403a6b0ae3";
  // Hashing the literal first separates the causes: if this holds and the next line fails, the
  // encoding has changed, not hashBytes.
  EXPECT_EQ(hashBytes(encoding), golden);
  EXPECT_EQ(synthesisManifestHash(GoldenRequest(false)), golden);
  EXPECT_EQ(synthesisManifestHash(GoldenRequest(true)), golden);
  AIWikiSynthesisRequest decided = GoldenRequest(false);
  // Filling in the output decision must leave the hash alone, or a stored decision would no longer
  // match its own request.
  decided.policy_decision_id = "decision-out";
  EXPECT_EQ(synthesisManifestHash(decided), golden);
}

}  // namespace
}  // namespace kestrune::knowledge::compile
