// A knowledge base for the AI wiki synthesis tests: the program's assembled service
// over a real store with three compiled notes of one project (one of them copied
// under a second source, so two sources share a lineage) and a conversation, and
// the road a real proposal takes: its material sent under a "send" decision, the
// model's raw answer audited, and the answer authorised by a "derive" decision.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/material_test_world.h"
#include "knowledge/compile/synthesis_request.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/ai_synthesis_apply.h"

namespace kestrune::knowledge::search::testing {

using compile::testing::MaterialWorld;
using compile::testing::WorldMust;
using compile::AISynthesisMaterial;
using compile::AISynthesisMaterialSpan;

inline const std::string kSynthesisProvider = "openai";
inline const std::string kSynthesisModel = "gpt-test";

class SynthesisWorld {
 public:
  MaterialWorld w;
  std::string a, b, c, twin;  // sources; twin holds a's text under its own source
  capture::CaptureResult chat;
  std::string prompt_hash;

  SynthesisWorld() {
    a = w.Compiled("Deploys run at noon on Fridays.", "Deploys", "p1").source_id;
    b = w.Compiled("Rollbacks take ten minutes.", "Rollbacks", "p1").source_id;
    c = w.Compiled("The pager rotates every week.", "Pager", "p1").source_id;
    capture::CaptureRequest copy = capture::testing::FileRequest("Deploys run at noon on Fridays.", "Deploys");
    copy.location = "/notes/deploys-copy.txt";
    copy.project_id = "p1";
    copy.compile_literal = true;
    twin = WorldMust(w.Capture(copy)).source_id;
    capture::CaptureRequest conv;
    conv.source_type = "conversation";
    conv.title = "Chat";
    conv.session_path = "/sessions/chat.jsonl";
    conv.project_id = "p1";
    conv.compile_literal = true;
    conv.messages = {{"m1", "user", "Where are the logs kept?"},
                     {"m2", "assistant", "Under /var/log/app."},
                     {"m3", "user", "And the traces?"}};
    chat = WorldMust(w.Capture(conv));
    prompt_hash = WorldMust(w.service().ActiveKnowledgeSchema()).prompt_template_hash;
  }
  Service& service() { return w.service(); }
  Context ctx() const { return w.ctx(); }

  // The spans of source's material, optionally only those of one speaker role.
  std::vector<std::string> Evidence(const std::string& source, std::string role = "*") {
    AISynthesisMaterial m = WorldMust(w.Material({source}, "p1"));
    std::vector<std::string> out;
    for (const AISynthesisMaterialSpan& s : m.spans) {
      if (role == "*" || s.speaker_role == role) out.push_back(s.evidence_id);
    }
    return out;
  }
  std::string Ev(const std::string& source) { return Evidence(source).at(0); }

  static AIWikiClaimProposal Claim(std::string subject, std::string value, std::vector<std::string> evidence) {
    AIWikiClaimProposal claim;
    claim.subject = std::move(subject);
    claim.predicate = "is";
    claim.value = std::move(value);
    claim.evidence_ids = std::move(evidence);
    return claim;
  }
  // A low-risk topic over a and b, one claim on each.
  AIWikiSynthesisRequest Request(std::string title = "Release practice") {
    AIWikiSynthesisRequest r;
    r.page_kind = "topic";
    r.title = std::move(title);
    r.summary = "How releases go.";
    r.body = "Deploys at noon; rollbacks are quick.";
    r.tags = {"release"};
    r.project_ids = {"p1"};
    r.source_ids = {a, b};
    r.claims = {Claim("deploys", "at noon on Fridays", {Ev(a)}), Claim("rollbacks", "ten minutes", {Ev(b)})};
    r.risk = "low";
    return r;
  }

  // The request with a fresh boundary of its own: its sources' material sent under
  // a new "send" decision and the model's answer audited under it.
  AIWikiSynthesisRequest Sent(AIWikiSynthesisRequest r) {
    const std::string user = Sprintf("user prompt %d", ++rounds_);
    AISynthesisMaterial m = WorldMust(w.Material(uniqueStrings(r.source_ids), "p1"));
    const std::string hash = compile::AISynthesisInputManifestHash(kSynthesisProvider, kSynthesisModel, "sys", user, m);
    PolicyDecision send = WorldMust(compile::AuthorizeAISynthesisInput(ctx(), service(), kSynthesisProvider,
                                                                       kSynthesisModel, "sys", m, user, hash));
    AIRawAudit audit;
    audit.id = stableID("ai-audit", {send.id});
    audit.input_policy_decision_id = send.id;
    audit.provider = kSynthesisProvider;
    audit.model = kSynthesisModel;
    audit.nonce = "bm9uY2U";
    audit.ciphertext = "Y2lwaGVy";
    audit.plaintext_hash = std::string(64, 'a');
    audit.algorithm = "AES-256-GCM";
    audit.created_at = w.clock().Now();
    WorldMust(compile::RecordAIRawAudit(ctx(), service(), audit));
    r.provider = kSynthesisProvider;
    r.model = kSynthesisModel;
    r.prompt_template_hash = prompt_hash;
    r.input_policy_decision_id = send.id;
    r.input_manifest_hash = send.manifest_hash;
    r.raw_audit_id = audit.id;
    w.clock().Advance(std::chrono::seconds(1));
    return r;
  }
  // Sent, and authorised by compilation's own "derive" decision.
  AIWikiSynthesisRequest Authorized(AIWikiSynthesisRequest r) {
    r = WorldMust(compile::AuthorizeAISynthesisOutput(ctx(), service(), Sent(std::move(r))));
    w.clock().Advance(std::chrono::seconds(1));
    return r;
  }
  Result<AIWikiSynthesisResult> Submit(const AIWikiSynthesisRequest& r) {
    return SubmitAIWikiSynthesis(ctx(), service(), r);
  }
  Result<AIWikiSynthesisResult> Resolve(const std::string& candidate, bool accept) {
    return ResolveAIWikiSynthesis(ctx(), service(), candidate, accept);
  }

  // A "derive" decision of the caller's making for the request as it stands, under
  // a grant that covers any model and purpose: for decisions compilation would never
  // record. The request gets its id.
  AIWikiSynthesisRequest Derived(AIWikiSynthesisRequest r, void (*edit)(PolicyCheckRequest&) = nullptr) {
    if (broad_grant_.empty()) {
      GrantRequest g;
      g.operations = {"derive"};
      broad_grant_ = WorldMust(GrantPolicy(ctx(), service(), g)).id;
    }
    r = compile::normalizeAIWikiSynthesisRequest(std::move(r));
    PolicyCheckRequest check;
    check.source_ids = r.source_ids;
    check.project_id = "p1";
    check.operation = "derive";
    check.provider = r.provider;
    check.model = r.model;
    check.purpose = std::string(compile::kOrganizeKnowledgePurpose);
    r.policy_decision_id.clear();
    check.manifest_hash = compile::synthesisManifestHash(r);
    if (edit != nullptr) edit(check);
    w.clock().Advance(std::chrono::seconds(1));  // a decision's id holds its instant
    r.policy_decision_id = WorldMust(EvaluatePolicy(ctx(), service(), check)).id;
    w.clock().Advance(std::chrono::seconds(1));
    return r;
  }

  // Puts ids behind the barrier of an unfinished deletion.
  void Bar(std::vector<std::string> ids) {
    DeletionJob job = knowledge::testing::WorldJob(stableID("deletion", {Sprintf("%d", ++rounds_)}), std::move(ids));
    WorldMust(service().store().Save(ctx(), stableID("op", {"bar", job.id}), "test barrier", "deletion_job", job.id, job));
  }

  template <class T>
  std::vector<T> All(std::string_view type) {
    return WorldMust(listDecoded<T>(service().store(), type));
  }
  uint64_t Head() { return service().store().Status().sequence; }

 private:
  int rounds_ = 0;
  std::string broad_grant_;
};

inline std::string SynthesisErrorText(const Result<AIWikiSynthesisResult>& got) {
  return got ? "no error" : got.error().Text();
}

}  // namespace kestrune::knowledge::search::testing
