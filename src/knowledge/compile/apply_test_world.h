// A knowledge base for the apply and rollback tests: the program's assembled service
// over a real store with real literal-compiled captures in one project, a real
// manifest of them, runs moved to "validating", a real "send" decision, raw answers
// sealed under a real keyring on a private bus, and the output decision of each
// change set, so every apply passes the same chain the program's does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/audit_seal.h"
#include "knowledge/compile/change_set_apply.h"
#include "knowledge/compile/change_set_policy.h"
#include "knowledge/compile/material_test_world.h"
#include "knowledge/compile/runs.h"
#include "knowledge/compile/window.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::knowledge::compile::testing {

inline constexpr std::string_view kApplyProject = "p1";

// One claim proposal citing evidence.
inline AIWikiClaimProposal ApplyClaim(std::string subject, std::string predicate, std::string value,
                                      std::vector<std::string> evidence) {
  AIWikiClaimProposal c;
  c.subject = std::move(subject);
  c.predicate = std::move(predicate);
  c.value = std::move(value);
  c.evidence_ids = std::move(evidence);
  return c;
}

class ApplyWorld : public MaterialWorld {
 public:
  // Without send, no input has been authorised yet: the caller dispatches itself.
  // Raw answers are sealed under a real keyring on a private bus unless the caller
  // hands in a secret store of its own.
  explicit ApplyWorld(bool send = true, std::unique_ptr<keychain::SecretStore> secrets = nullptr)
      : secrets_(std::move(secrets)) {
    if (!secrets_) {
      keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
      EXPECT_FALSE(keyring.error()) << keyring.error().Text();
      EXPECT_FALSE(keyring.Reset());
      secrets_ = keychain::NewSecretServiceStore();
    }
    deploys_ = Compiled("Deploys run at noon on Fridays.", "Deploys", std::string(kApplyProject)).source_id;
    logs_ = Compiled("Logs are kept under the app folder.", "Logs", std::string(kApplyProject)).source_id;
    CompilationManifestRequest r = WorldRequest({deploys_, logs_}, CurrentPolicyEpoch(service()));
    r.project_id = std::string(kApplyProject);
    r.prompt_hash = WorldMust(service().ActiveKnowledgeSchema()).prompt_template_hash;
    manifest_ = WorldMust(Prepare(std::move(r)));
    if (!send) return;
    material_ = WorldMust(Material({deploys_, logs_}, std::string(kApplyProject)));
    const std::string hash = AISynthesisInputManifestHash("openai", "gpt-test", "sys", "user", material_);
    send_ = WorldMust(
        AuthorizeAISynthesisInput(ctx(), service(), "openai", "gpt-test", "sys", material_, "user", hash));
  }

  const CompilationInputManifest& manifest() const { return manifest_; }
  const std::string& deploys() const { return deploys_; }
  const std::string& logs() const { return logs_; }
  const std::string& send_id() const { return send_.id; }
  // The evidence of the manifest's input unit i.
  std::string Evidence(size_t i) const { return manifest_.inputs->at(i).evidence_ids->at(0); }

  // A run of the whole manifest moved to "validating", with the sealed raw answer of
  // its model call.
  struct Run {
    std::string id;
    std::string audit_id;
  };
  Run ValidatingRun() {
    const CompilationInputWindow window =
        WorldMust(SelectCompilationInputWindow(0, std::nullopt, clock().Now(), manifest_));
    KnowledgeCompilationRun run = WorldMust(PrepareKnowledgeCompilationRun(ctx(), service(), manifest_, window));
    for (const char* next : {"confirmed", "running", "validating"}) run = WorldMust(Move(run, next));
    return {run.id, Audit(run.id).id};
  }
  Result<KnowledgeCompilationRun> Move(const KnowledgeCompilationRun& run, std::string_view target,
                                       CompilationRunUpdate update = {}) {
    clock().Advance(std::chrono::seconds(1));
    return TransitionKnowledgeCompilationRun(ctx(), service(), run.id, run.state, target, update);
  }
  AIRawAudit Audit(const std::string& run_id) { return Audit(send_.id, run_id, 1, "{}"); }
  // The sealed and recorded raw answer of one model call.
  AIRawAudit Audit(const std::string& decision_id, const std::string& run_id, int64_t attempt, std::string text,
                   std::string validation_code = "") {
    AuditKeyring keys{*secrets_, state_dir() + "/audit-key.lock"};
    RawAnswer answer;
    answer.decision_id = decision_id;
    answer.run_id = run_id;
    answer.attempt = attempt;
    answer.provider = "openai";
    answer.model = "gpt-test";
    answer.text = std::move(text);
    answer.validation_code = std::move(validation_code);
    answer.created_at = clock().Now();
    AIRawAudit sealed = WorldMust(SealAIRawAudit(ctx(), keys, answer));
    return WorldMust(RecordAIRawAudit(ctx(), service(), sealed));
  }

  // A change set with the given pages, covering the whole manifest.
  AIWikiChangeSet Set(std::vector<AIWikiPageChange> pages) const {
    AIWikiChangeSet set;
    set.pages = std::move(pages);
    for (const CompilationSourceInput& in : *manifest_.inputs) {
      set.coverage.source_ids.push_back(in.source_id);
      for (const std::string& e : in.evidence_ids.value_or(std::vector<std::string>{}))
        set.coverage.evidence_ids.push_back(e);
    }
    set.coverage.total_units = set.coverage.processed_units = static_cast<int64_t>(manifest_.inputs->size());
    return set;
  }
  // A page change whose blocks state each claim in turn.
  static AIWikiPageChange Page(std::string action, std::string title, std::vector<AIWikiClaimProposal> claims,
                               std::string kind = "topic") {
    AIWikiPageChange p;
    p.action = std::move(action);
    p.page_kind = std::move(kind);
    p.title = std::move(title);
    p.summary = "What " + p.title + " says.";
    p.project_ids = {std::string(kApplyProject)};
    for (size_t i = 0; i < claims.size(); ++i) {
      const AIWikiClaimProposal& c = claims[i];
      p.blocks.push_back({"paragraph", "", c.subject + " " + c.predicate + " " + c.value + ".", {int64_t(i)}});
    }
    p.claims = std::move(claims);
    return p;
  }
  // A "create" page of one claim on the first input's evidence.
  AIWikiPageChange CreatePage(std::string title, std::string value = "noon on Fridays") const {
    return Page("create", std::move(title), {ApplyClaim("deploys", "run at", std::move(value), {Evidence(0)})});
  }

  // The request for set on run, with its output authorised.
  ApplyChangeSetRequest Request(const AIWikiChangeSet& set, const Run& run, std::string operation = "") {
    ApplyChangeSetRequest r;
    r.operation_id = operation.empty() ? "op-apply-" + run.id : std::move(operation);
    r.run_id = run.id;
    r.actor = "ai";
    r.assertion = "ai_synthesized";
    r.manifest = manifest_;
    r.provider = "openai";
    r.model = "gpt-test";
    r.prompt_template_hash = manifest_.prompt_hash;
    r.input_policy_decision_id = send_.id;
    r.raw_audit_id = run.audit_id;
    r.output_policy_decision_id = WorldMust(AuthorizeAIWikiChangeSetOutput(ctx(), service(), set, r)).id;
    return r;
  }
  Result<KnowledgeCompilationReceipt> Apply(const AIWikiChangeSet& set, const ApplyChangeSetRequest& r) {
    return ApplyAIWikiChangeSet(ctx(), service(), set, r);
  }
  // A fresh run, its request and the apply of set.
  Result<KnowledgeCompilationReceipt> ApplyNew(const AIWikiChangeSet& set) {
    const Run run = ValidatingRun();
    return Apply(set, Request(set, run));
  }

  // Every live object of the store: type/id -> payload.
  std::map<std::string, std::string> Objects() {
    std::map<std::string, std::string> out;
    for (const ObjectPointer& p : WorldMust(store().ListPointers()))
      out[p.type + "/" + p.id] = WorldMust(store().Get(p.type, p.id)).value;
    return out;
  }
  // The stored pages of the listing, by title.
  WikiPage PageTitled(std::string_view title) {
    for (const WikiPage& p : WorldMust(listDecoded<WikiPage>(store(), "wiki_page")))
      if (p.title == title) return p;
    ADD_FAILURE() << "no page titled " << title;
    return {};
  }

 private:
  std::unique_ptr<keychain::SecretStore> secrets_;
  std::string deploys_;
  std::string logs_;
  CompilationInputManifest manifest_;
  AISynthesisMaterial material_;
  PolicyDecision send_;
};

// The error text of a result, or "ok".
template <class T>
std::string ApplyErrorText(const Result<T>& got) {
  return got ? "ok" : got.error().Text();
}

}  // namespace kestrune::knowledge::compile::testing
