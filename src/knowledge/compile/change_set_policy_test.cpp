// The output policy chain over a store with real decisions and raw answers sealed
// under a real keyring on a private bus.
#include "knowledge/compile/change_set_policy.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "knowledge/compile/ai_audit.h"
#include "knowledge/compile/audit_seal.h"
#include "knowledge/compile/material_test_world.h"
#include "knowledge/policy.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/test_keyring.h"

namespace kestrune::knowledge::compile {
namespace {

using testing::MaterialWorld;
using testing::WorldMust;

// Shared by the scene's audit and its request, which have to agree for AuditBound to hold.
constexpr std::string_view kChainRun = "compilation-run-1";

// Builds the chain up to, but not including, the output decision: two compiled sources, their
// material, an allowed send, a sealed audit and a manifest that agrees with them. Tests take fresh
// copies from Set() and Request() and alter one thing, so a refusal can be traced to that change.
struct ChainScene {
  // Declared ahead of secrets because members initialise in this order, so Shared() has run before
  // NewSecretServiceStore() is called.
  keychain::TestKeyring& keyring = keychain::TestKeyring::Shared();
  std::unique_ptr<keychain::SecretStore> secrets = keychain::NewSecretServiceStore();
  MaterialWorld w;
  AISynthesisMaterial material;
  PolicyDecision send;
  AIRawAudit audit;
  CompilationInputManifest manifest;
  // Has its initial value before the constructor body runs, which matters because that body
  // already calls Send().
  int sends = 0;

  ChainScene() {
    EXPECT_FALSE(keyring.error()) << keyring.error().Text();
    // The keyring is shared between scenes, so building a scene resets what an earlier one left in
    // it.
    EXPECT_FALSE(keyring.Reset());
    // Two sources are the least that lets the tests reorder the coverage or leave one source out
    // of it.
    const std::string a = w.Compiled("Deploys run at noon on Fridays.", "Deploys", "p1").source_id;
    const std::string b = w.Compiled("Logs are kept under the app folder.", "Logs", "p1").source_id;
    material = WorldMust(w.Material({a, b}, "p1"));
    send = Send();
    // Has to follow Send(), since the audit records the id of that decision.
    audit = Audit(send.id, std::string(kChainRun));
    manifest.provider = "openai";
    manifest.model = "gpt-test";
    manifest.project_id = "p1";
    manifest.source_ids = material.source_ids;
    // The policy code carries this string into the output hash without recomputing it from the
    // manifest, so editing other manifest fields in a test leaves it as it is.
    manifest.manifest_hash = std::string(64, 'c');
    std::vector<CompilationSourceInput> inputs;
    // Makes one input per source in the order of source_ids, so inputs[0] belongs to
    // source_ids[0]. The narrowing tests rely on that pairing.
    for (const std::string& source : material.source_ids) {
      CompilationSourceInput in;
      in.source_id = source;
      std::vector<std::string> evidence;
      for (const AISynthesisMaterialSpan& s : material.spans)
        if (s.source_id == source) evidence.push_back(s.evidence_id);
      in.evidence_ids = evidence;
      inputs.push_back(in);
    }
    manifest.inputs = inputs;
  }
  // Each call sends under its own user prompt, so each is a decision of its own.
  PolicyDecision Send() {
    // The constructor's call uses "user 0" and the next one "user 1", which also gives a different
    // input hash.
    const std::string user = Sprintf("user %d", sends++);
    const std::string hash = AISynthesisInputManifestHash("openai", "gpt-test", "sys", user, material);
    return WorldMust(
        AuthorizeAISynthesisInput(w.ctx(), w.service(), "openai", "gpt-test", "sys", material, user, hash));
  }
  // Seals an answer and records it. The decision and run are parameters so that a test can build
  // an audit that is wrong in just one of them.
  AIRawAudit Audit(const std::string& decision, const std::string& run) {
    AuditKeyring keys{*secrets, w.state_dir() + "/audit-key.lock"};
    RawAnswer answer;
    answer.decision_id = decision;
    answer.run_id = run;
    answer.attempt = 1;
    answer.provider = "openai";
    answer.model = "gpt-test";
    answer.text = "{}";
    answer.created_at = w.clock().Now();
    AIRawAudit sealed = WorldMust(SealAIRawAudit(w.ctx(), keys, answer));
    // Returns the record as stored, whose id is what a request must name.
    return WorldMust(RecordAIRawAudit(w.ctx(), w.service(), sealed));
  }
  // A set that the manifest accepts: one page with one claim, and coverage equal to the whole
  // material that was sent.
  AIWikiChangeSet Set() const {
    AIWikiChangeSet set;
    AIWikiPageChange page;
    page.action = "create";
    page.page_kind = "topic";
    page.title = "Release schedule";
    page.summary = "When things ship.";
    page.blocks = {{"paragraph", "", "Deploys run at noon on Fridays.", {0}}};
    AIWikiClaimProposal claim;
    claim.subject = "deploys";
    claim.predicate = "run at";
    claim.value = "noon on Fridays";
    // Cites evidence of the first input, so the claim stays inside the boundary when a test
    // narrows the manifest to that input.
    claim.evidence_ids = {manifest.inputs->at(0).evidence_ids->at(0)};
    page.claims = {claim};
    set.pages = {page};
    set.coverage.source_ids = material.source_ids;
    set.coverage.evidence_ids = material.evidence_ids;
    // Units are counted per input: two sources give 2 of 2. A test that narrows the coverage to
    // one source has to set both to 1.
    set.coverage.total_units = set.coverage.processed_units = static_cast<int64_t>(manifest.inputs->size());
    return set;
  }
  // The output decision id stays empty until a test has authorized the set. The operation id,
  // actor and assertion are unset too, as the policy functions do not read them.
  ApplyChangeSetRequest Request() const {
    ApplyChangeSetRequest r;
    r.run_id = std::string(kChainRun);
    r.manifest = manifest;
    // Differs in case from the stored "openai", so the passing cases also show that case is
    // ignored.
    r.provider = "OpenAI";
    r.model = "gpt-test";
    r.input_policy_decision_id = send.id;
    r.raw_audit_id = audit.id;
    return r;
  }
  // Turns the outcome into text, so that success and the various refusals fit in one table column.
  std::string Authorize(const AIWikiChangeSet& set, const ApplyChangeSetRequest& r) {
    auto got = AuthorizeAIWikiChangeSetOutput(w.ctx(), w.service(), set, r);
    return got ? "ok" : got.error().Text();
  }
  std::string Chain(const ApplyChangeSetRequest& r, const AIWikiChangeSet& set) {
    Error err = validateAIWikiChangeSetPolicy(w.service(), r, set);
    return err ? err.Text() : "ok";
  }
};

const std::string kBoundaryText = "AI Wiki change-set output exceeds the exact authorized input boundary";
const std::string kChainText = "AI Wiki change-set policy chain does not authorize this exact output";

TEST(AIWikiChangeSetPolicy, AuthorisationStaysInsideTheInputDecision) {
  ChainScene s;
  // Stores a decision with a chosen operation, model and evidence, for use as an input decision
  // that should be refused.
  auto decide = [&](std::string operation, std::string model, std::vector<std::string> evidence) {
    PolicyCheckRequest check;
    check.source_ids = s.material.source_ids;
    check.evidence_ids = std::move(evidence);
    check.project_id = "p1";
    check.operation = std::move(operation);
    check.provider = "openai";
    check.model = std::move(model);
    check.purpose = std::string(kOrganizeKnowledgePurpose);
    check.manifest_hash = std::string(64, 'e');
    return WorldMust(EvaluatePolicy(s.w.ctx(), s.w.service(), check));
  };
  // Agrees with the scene in model, sources and evidence and is allowed, which leaves the
  // operation as the reason it cannot serve as input.
  const PolicyDecision derive_input = decide("derive", "gpt-test", s.material.evidence_ids);
  ASSERT_TRUE(derive_input.allowed) << derive_input.reason;
  const PolicyDecision denied_input = decide("send", "gpt-none", {});
  // The case needs a decision that is stored yet not allowed; without this check a policy change
  // could alter what it tests.
  ASSERT_FALSE(denied_input.allowed);
  // Same model and material as the scene's send but a decision of its own, so the audit made from
  // it is wrong only in the decision it names.
  const PolicyDecision other_send = s.Send();
  const AIRawAudit other_decision_audit = s.Audit(other_send.id, std::string(kChainRun));
  const AIRawAudit other_run_audit = s.Audit(s.send.id, "compilation-run-2");
  struct Case {
    std::string name;
    std::function<void(AIWikiChangeSet&, ApplyChangeSetRequest&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"provider in other case", [](auto&, auto&) {}, "ok"},
      {"another model", [](auto&, auto& r) { r.model = "gpt-other"; }, kBoundaryText},
      {"a derive input decision", [&](auto&, auto& r) { r.input_policy_decision_id = derive_input.id; },
       kBoundaryText},
      {"a denied input decision", [&](auto&, auto& r) { r.input_policy_decision_id = denied_input.id; },
       kBoundaryText},
      {"audit of another decision", [&](auto&, auto& r) { r.raw_audit_id = other_decision_audit.id; },
       kBoundaryText},
      {"audit of another run", [&](auto&, auto& r) { r.raw_audit_id = other_run_audit.id; }, kBoundaryText},
      {"coverage sources reordered and repeated",
       [](auto& set, auto&) {
         // With A and B sent, the coverage becomes B, A, B: neither order nor repetition counts.
         set.coverage.source_ids = {set.coverage.source_ids[1], set.coverage.source_ids[0],
                                    set.coverage.source_ids[1]};
       },
       "ok"},
      {"blank raw audit", [](auto&, auto& r) { r.raw_audit_id = "  "; },
       "AI Wiki change-set authorization requires model, input decision, and encrypted raw audit"},
      {"blank model", [](auto&, auto& r) { r.model = ""; },
       "AI Wiki change-set authorization requires model, input decision, and encrypted raw audit"},
      {"unknown input decision", [](auto&, auto& r) { r.input_policy_decision_id = "policy-decision-none"; },
       "AI Wiki change-set input decision is unavailable: "},
      {"change set the manifest refuses", [](auto& set, auto&) { set.pages[0].page_kind = "note"; },
       "AI Wiki page 1: page requires a safe title, summary, and supported kind"},
  };
  for (const Case& c : cases) {
    AIWikiChangeSet set = s.Set();
    ApplyChangeSetRequest r = s.Request();
    c.change(set, r);
    const std::string got = s.Authorize(set, r);
    // Compares by prefix because the "unavailable" messages end in the store's own error text.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
}

TEST(AIWikiChangeSetPolicy, CoverageAgainstTheDecisionsEvidence) {
  ChainScene s;
  // A manifest whose boundary misses a source of the decision: the coverage that
  // matches it no longer matches the decision.
  ChainScene narrower;
  // Uses the second scene for the narrowed manifest. Building it has reset the shared keyring,
  // which does not disturb the first scene, as that one seals nothing more in this test.
  AIWikiChangeSet set = narrower.Set();
  ApplyChangeSetRequest r = narrower.Request();
  r.manifest.source_ids = {narrower.material.source_ids[0]};
  // Manifest and coverage shrink together to one input and one unit, so the set still parses and
  // the refusal comes from the decision, which names both sources.
  r.manifest.inputs->resize(1);
  set.coverage.source_ids = r.manifest.source_ids;
  set.coverage.evidence_ids = *r.manifest.inputs->at(0).evidence_ids;
  set.coverage.total_units = set.coverage.processed_units = 1;
  EXPECT_EQ(narrower.Authorize(set, r), kBoundaryText);
  // A coverage of one window of the manifest parses, so it is the decision that holds
  // it to the window that was sent: one source of the two sent is not that window.
  AIWikiChangeSet part = s.Set();
  const CompilationSourceInput& unit = s.manifest.inputs->at(0);
  part.coverage.source_ids = {unit.source_id};
  part.coverage.evidence_ids = *unit.evidence_ids;
  part.coverage.total_units = part.coverage.processed_units = 1;
  // Proves that the parser accepts the partial coverage, so the error expected next must come from
  // the comparison with the decision.
  ASSERT_TRUE(ParseAIWikiChangeSet(EncodeAIWikiChangeSet(part).value(), s.manifest));
  EXPECT_EQ(s.Authorize(part, s.Request()), kBoundaryText);
  // Evidence that is a strict subset of the decision's passes when the sources match.
  AIWikiChangeSet subset = s.Set();
  ApplyChangeSetRequest sr = s.Request();
  // The second source stays in the manifest with an empty evidence list. Coverage still names both
  // sources, and only its evidence is smaller than what was sent.
  sr.manifest.inputs->at(1).evidence_ids = std::vector<std::string>{};
  subset.coverage.evidence_ids = *sr.manifest.inputs->at(0).evidence_ids;
  EXPECT_EQ(s.Authorize(subset, sr), "ok");
}

TEST(AIWikiChangeSetPolicy, DenialIsStoredAndReadBack) {
  ChainScene s;
  // The send's grant has lapsed: nothing lets the output be derived.
  s.w.clock().Advance(kSynthesisGrantLifetime + std::chrono::seconds(1));
  const std::string got = s.Authorize(s.Set(), s.Request());
  ASSERT_TRUE(got.starts_with("AI Wiki change-set output denied: ")) << got;
  // What follows the fixed prefix is the decision's own reason, used below to find the stored
  // record.
  const std::string reason = got.substr(std::string("AI Wiki change-set output denied: ").size());
  bool stored = false;
  // Looks for a denied "derive" with this reason and hash. The hash is recomputed from fresh
  // copies, so it also shows that normalising leaves this set's encoding unchanged.
  for (const PolicyDecision& d : WorldMust(listDecoded<PolicyDecision>(s.w.store(), "policy_decision")))
    stored = stored || (d.operation == "derive" && !d.allowed && d.reason == reason &&
                        d.manifest_hash == AIWikiChangeSetOutputManifestHash(s.Set(), s.Request()));
  EXPECT_TRUE(stored) << reason;
}

TEST(AIWikiChangeSetPolicy, TheChainBindsTheExactOutput) {
  ChainScene s;
  const AIWikiChangeSet set = s.Set();
  ApplyChangeSetRequest r = s.Request();
  const PolicyDecision out = WorldMust(AuthorizeAIWikiChangeSetOutput(s.w.ctx(), s.w.service(), set, r));
  r.output_policy_decision_id = out.id;
  // The unchanged request must pass first, or the refusals in the table would prove nothing about
  // their changes.
  EXPECT_EQ(s.Chain(r, set), "ok");
  // Right decision, wrong run; the audit after it has the right run and another decision. Together
  // they exercise both halves of AuditBound.
  const AIRawAudit other_run_audit = s.Audit(s.send.id, "compilation-run-2");
  const AIRawAudit other_decision_audit = s.Audit(s.Send().id, std::string(kChainRun));
  struct Case {
    std::string name;
    std::function<void(AIWikiChangeSet&, ApplyChangeSetRequest&)> change;
    std::string want;
  };
  const std::string incomplete =
      "AI Wiki change-set apply requires the complete input/output policy and audit chain";
  const std::vector<Case> cases = {
      {"padded run, provider and model",
       [](auto&, auto& q) {
         // Padding is trimmed both in the comparisons and in the hash. The provider keeps its
         // "OpenAI" spelling, because the hash does not ignore case.
         q.run_id = " " + q.run_id + " ";
         q.provider = " OpenAI\t";
         q.model = " gpt-test ";
       },
       "ok"},
      {"one character of a claim value", [](auto& c, auto&) { c.pages[0].claims[0].value += "s"; },
       kChainText},
      {"another run", [](auto&, auto& q) { q.run_id = "compilation-run-2"; }, kChainText},
      {"another manifest hash", [](auto&, auto& q) { q.manifest.manifest_hash[0] = 'd'; }, kChainText},
      {"audit of another run", [&](auto&, auto& q) { q.raw_audit_id = other_run_audit.id; }, kChainText},
      {"audit of another decision", [&](auto&, auto& q) { q.raw_audit_id = other_decision_audit.id; },
       kChainText},
      {"the send decision as output", [&](auto&, auto& q) { q.output_policy_decision_id = s.send.id; },
       kChainText},
      {"another model", [](auto&, auto& q) { q.model = "gpt-other"; }, kChainText},
      {"blank output decision", [](auto&, auto& q) { q.output_policy_decision_id = " "; }, incomplete},
      {"all three blank",
       [](auto&, auto& q) { q.output_policy_decision_id = q.input_policy_decision_id = q.raw_audit_id = ""; },
       incomplete},
      {"unknown output decision", [](auto&, auto& q) { q.output_policy_decision_id = "policy-decision-x"; },
       "AI Wiki change-set output decision is unavailable: "},
      {"unknown raw audit", [](auto&, auto& q) { q.raw_audit_id = "ai-audit-x"; },
       "AI Wiki change-set raw audit is unavailable: "},
  };
  for (const Case& c : cases) {
    // Copies per case keep one change from leaking into the next.
    AIWikiChangeSet changed = set;
    ApplyChangeSetRequest q = r;
    c.change(changed, q);
    const std::string got = s.Chain(q, changed);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
  }
  // Checks the hash directly, apart from the chain: a leading space, a trailing space and a
  // newline around the three trimmed fields leave it the same.
  ApplyChangeSetRequest padded = r;
  padded.run_id = " " + r.run_id;
  padded.provider = r.provider + " ";
  padded.model = "\n" + r.model;
  EXPECT_EQ(AIWikiChangeSetOutputManifestHash(set, padded), AIWikiChangeSetOutputManifestHash(set, r));
  // Ties the stored decision to the public hash function, which the apply relies on when it
  // recomputes the value.
  EXPECT_EQ(AIWikiChangeSetOutputManifestHash(set, r), out.manifest_hash);
}

TEST(AIWikiChangeSetPolicy, CanonicalEvidenceIsStillThere) {
  ChainScene s;
  const AIWikiChangeSet set = s.Set();
  auto check = [&](const AIWikiChangeSet& c, const CompilationInputManifest& m) {
    Error err = validateChangeSetCanonicalEvidence(s.w.service(), c, m);
    return err ? err.Text() : "ok";
  };
  EXPECT_EQ(check(set, s.manifest), "ok");
  AIWikiChangeSet outside = set;
  // The manifest is untouched, so the source and evidence loops pass and the claim loop is what
  // refuses.
  outside.pages[0].claims[0].evidence_ids = {"evidence-elsewhere"};
  EXPECT_EQ(check(outside, s.manifest), "claim evidence no longer matches the confirmed manifest");
  CompilationInputManifest misplaced = s.manifest;
  // Adds evidence of the second source to the first input while that source leaves source_ids. The
  // span and its snapshot are still stored, so only the source lookup in the boundary can fail.
  misplaced.inputs->at(0).evidence_ids->push_back(misplaced.inputs->at(1).evidence_ids->at(0));
  misplaced.source_ids = {misplaced.source_ids[0]};
  EXPECT_EQ(check(set, misplaced), "compilation evidence is outside the confirmed manifest");
  CompilationInputManifest unknown = s.manifest;
  unknown.inputs->at(0).evidence_ids->push_back("evidence-missing");
  EXPECT_TRUE(check(set, unknown).starts_with("compilation evidence is unavailable: "));
  CompilationInputManifest gone = s.manifest;
  // Sources are read before evidence, so the missing source is reported although the evidence is
  // intact.
  gone.source_ids.push_back("source-missing");
  EXPECT_TRUE(check(set, gone).starts_with("compilation source is unavailable: "));
  // Comes last because it changes the stored source, which would make the earlier checks in this
  // test fail as well.
  Source source = s.w.Get<Source>("source", s.manifest.source_ids[0]);
  // Dropping "index" while keeping "read" shows that one of the two operations is not enough.
  source.authorized_ops = {"read"};
  s.w.Put(source, {}, {});
  EXPECT_EQ(check(set, s.manifest), "compilation source is no longer authorized");
}

}  // namespace
}  // namespace kestrune::knowledge::compile
