// The stored bytes of one fixed apply: the receipt, the rollback record, the
// derivation run and the review candidate's proposal. The identifiers a capture or a
// decision makes at random are named in place, so the rest compares byte for byte.
#include <gtest/gtest.h>

#include <regex>

#include "knowledge/compile/apply_test_world.h"
#include "i18n/testing.h"

namespace kestrune::knowledge::compile {
namespace {

// These cases read the texts the library makes as a Simplified Chinese interface shows them.
const ::testing::Environment* const kChineseTextsChangeSetApplyGolden =
    ::testing::AddGlobalTestEnvironment(new i18n::testing::ChineseInterface);

using testing::ApplyClaim;
using testing::ApplyWorld;
using testing::WorldMust;

// Replaces each value by its name, pair by pair in the order given, so a value that contains
// another must come first. The search resumes after the inserted name, so a name holding its own
// value is not replaced again. A value must not be empty: it would match at every step and the
// text would grow without end.
std::string GoldenScrub(std::string text, const std::vector<std::pair<std::string, std::string>>& names) {
  for (const auto& [value, name] : names) {
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + name.size()))
      text.replace(at, value.size(), name);
  }
  // These hashes are not in names, so they are matched by shape: exactly 64 lowercase hex digits
  // after this key. A shorter or missing hash stays as it is and fails the comparison.
  return std::regex_replace(text, std::regex(R"("appliedHash":"[0-9a-f]{64}")"), R"("appliedHash":"<hash>")");
}

// The page carries two claims, yet claimsCommitted is 1: the one about the user went to the
// candidate in candidateIds. committedSequence follows the commits made before the apply, so one
// more in the fixture's setup turns 12 into 13. The pieces of the literal join without separators
// and may break inside a word, as op-g and olden do.
const std::string kGoldenReceipt =
      R"({"id":"compilation-receipt-494a1cd020d21206344019fb26d9c0d2","runId":"<run>","operationId":"op-g)"
      R"(olden","changeSetHash":"<change-set-hash>","status":"committed","pagesCreated":1,"pagesUpdated":)"
      R"(0,"pagesUnchanged":0,"pagesSkipped":0,"claimsCommitted":1,"relationsCommitted":3,"pageIds":["wik)"
      R"(i-c95040803bf509e951dc1676d6fd5ddd"],"candidateIds":["candidate-6e02576c2936875b8369cfda57ed43a6)"
      R"("],"sourceIds":["<source-deploys>","<source-logs>"],"processedUnits":2,"totalUnits":2,"provider")"
      R"(:"openai","model":"gpt-test","inputPolicyDecisionId":"<send-decision>","outputPolicyDecisionId":)"
      R"("<output-decision>","committedSequence":12,"committedAt":"2200-05-01T09:00:03Z","duplicate":fals)"
      R"(e})";
// Nine objects, all created by this apply: page, revision, claim, three relations, candidate,
// derivation run and event. Neither the receipt nor this record is among them. The order of the
// list is part of the comparison.
const std::string kGoldenRollback =
      R"({"id":"compilation-rollback-494a1cd020d21206344019fb26d9c0d2","runId":"<run>","receiptId":"compi)"
      R"(lation-receipt-494a1cd020d21206344019fb26d9c0d2","compilationOperationId":"op-golden","objects":)"
      R"([{"type":"wiki_page","id":"wiki-c95040803bf509e951dc1676d6fd5ddd","created":true,"appliedHash":")"
      R"(<hash>"},{"type":"wiki_revision","id":"revision-db2856cd7b8325fbff000483be816a18","created":true)"
      R"(,"appliedHash":"<hash>"},{"type":"claim","id":"claim-9625342767b02ce734272909b63eb089","created")"
      R"(:true,"appliedHash":"<hash>"},{"type":"relation","id":"relation-d935b673b7aee148020f50678f4daa96)"
      R"(","created":true,"appliedHash":"<hash>"},{"type":"relation","id":"relation-87acd444dfb045e24c4d0)"
      R"(8216816191c","created":true,"appliedHash":"<hash>"},{"type":"relation","id":"relation-21cc48f0a1)"
      R"(b379cd3bd0b71ea89c41d4","created":true,"appliedHash":"<hash>"},{"type":"candidate","id":"candida)"
      R"(te-6e02576c2936875b8369cfda57ed43a6","created":true,"appliedHash":"<hash>"},{"type":"derivation_)"
      R"(run","id":"derivation-dde8c110aeba84f72335f7497e3944c2","created":true,"appliedHash":"<hash>"},{)"
      R"("type":"knowledge_event","id":"event-a86b340b4e5b6c678fbd0b0128b98e7a","created":true,"appliedHa)"
      R"(sh":"<hash>"}],"createdAt":"2200-05-01T09:00:03Z"})";
// outputIds is in ascending order, unlike the rollback record, where relation-d935 comes before
// relation-21cc. It holds seven ids, leaving out the derivation run itself and the event.
// outputHash is the hash of the change set.
const std::string kGoldenDerivation =
      R"({"id":"derivation-dde8c110aeba84f72335f7497e3944c2","inputSnapshotIds":["<snapshot-0>","<snapsho)"
      R"(t-1>"],"evidenceIds":["<evidence-0>","<evidence-1>"],"processor":"orvel-knowledge/ai-wiki-change)"
      R"(-set","processorVersion":"1.0.0","provider":"openai","model":"gpt-test","promptTemplateHash":"d2)"
      R"(95cc1868346d81f6e4488d4e5d3eb7d88b17f73774671cbc623efff46cba31","parameters":{"input_manifest_ha)"
      R"(sh":"<manifest-hash>","input_policy_decision_id":"<send-decision>","output_policy_decision_id":")"
      R"(<output-decision>","raw_audit_id":"<raw-audit>","run_id":"<run>"},"outputIds":["candidate-6e0257)"
      R"(6c2936875b8369cfda57ed43a6","claim-9625342767b02ce734272909b63eb089","relation-21cc48f0a1b379cd3)"
      R"(bd0b71ea89c41d4","relation-87acd444dfb045e24c4d08216816191c","relation-d935b673b7aee148020f50678)"
      R"(f4daa96","revision-db2856cd7b8325fbff000483be816a18","wiki-c95040803bf509e951dc1676d6fd5ddd"],"o)"
      R"(utputHash":"<change-set-hash>","replayLevel":"non_reproducible_external","startedAt":"2200-05-01)"
      R"(T09:00:03Z","finishedAt":"2200-05-01T09:00:03Z"})";
// The candidate proposes the whole page, with both claims and the full body, not just the claim
// that was held back. promptTemplateHash also stands in the derivation run, so a new value has to
// be entered in both texts.
const std::string kGoldenProposal =
      R"({"targetPageId":"wiki-c95040803bf509e951dc1676d6fd5ddd","pageKind":"topic","title":"Release sche)"
      R"(dule","summary":"What Release schedule says.","body":"deploys run at noon on Fridays.\n\nuser pr)"
      R"(efers quiet deploys.","projectIds":["p1"],"sourceIds":["<source-deploys>","<source-logs>"],"clai)"
      R"(ms":[{"subject":"deploys","predicate":"run at","value":"noon on Fridays","evidenceIds":["<eviden)"
      R"(ce-0>"]},{"subject":"user","predicate":"prefers","value":"quiet deploys","evidenceIds":["<eviden)"
      R"(ce-1>"]}],"provider":"openai","model":"gpt-test","promptTemplateHash":"d295cc1868346d81f6e4488d4)"
      R"(e5d3eb7d88b17f73774671cbc623efff46cba31","inputPolicyDecisionId":"<send-decision>","inputManifes)"
      R"(tHash":"<manifest-hash>","policyDecisionId":"<output-decision>","risk":"high","changeSummary":"S)"
      R"(chedules in one place","rawAuditId":"<raw-audit>"})";
// The summary is Chinese because of the interface environment registered above. It counts one page
// and one claim; the claim sent to review is not included.
const std::string kGoldenEvent =
      R"({"id":"event-a86b340b4e5b6c678fbd0b0128b98e7a","kind":"ai_synthesized","summary":"AI 已整理 1 个页面和 )"
      R"(1 条陈述","objectIds":["wiki-c95040803bf509e951dc1676d6fd5ddd"],"sourceIds":["<source-deploys>","<s)"
      R"(ource-logs>"],"schemaId":"knowledge-schema-orvel-v2","derivationId":"derivation-dde8c110aeba84f7)"
      R"(2335f7497e3944c2","receiptId":"compilation-receipt-494a1cd020d21206344019fb26d9c0d2","createdAt")"
      R"(:"2200-05-01T09:00:03Z"})";

TEST(ApplyAIWikiChangeSetGolden, StoredRecordsOfAFixedApply) {
  ApplyWorld w;
  const ApplyWorld::Run run = w.ValidatingRun();
  // The two claims part ways: the first becomes a claim record, the second, about the user, leads
  // to the candidate, so one apply yields all five texts.
  AIWikiPageChange page = ApplyWorld::Page("create", "Release schedule",
                                           {ApplyClaim("deploys", "run at", "noon on Fridays", {w.Evidence(0)}),
                                            ApplyClaim("user", "prefers", "quiet deploys", {w.Evidence(1)})});
  page.change_summary = "Schedules in one place";
  const AIWikiChangeSet set = w.Set({page});
  // The fixed operation id keeps the ids derived from it the same in each run, so the expected
  // texts can hold them literally.
  const ApplyChangeSetRequest r = w.Request(set, run, "op-golden");
  const KnowledgeCompilationReceipt receipt = WorldMust(w.Apply(set, r));

  // An id that is missing here is compared as it stands, so it has to be reproducible.
  const std::vector<std::pair<std::string, std::string>> names = {
      {receipt.change_set_hash, "<change-set-hash>"},
      {w.manifest().manifest_hash, "<manifest-hash>"},
      {w.manifest().inputs->at(0).snapshot_id, "<snapshot-0>"},
      {w.manifest().inputs->at(1).snapshot_id, "<snapshot-1>"},
      {w.Evidence(0), "<evidence-0>"},
      {w.Evidence(1), "<evidence-1>"},
      {w.deploys(), "<source-deploys>"},
      {w.logs(), "<source-logs>"},
      {r.output_policy_decision_id, "<output-decision>"},
      {w.send_id(), "<send-decision>"},
      {run.audit_id, "<raw-audit>"},
      {run.id, "<run>"},
  };
  // Compares the bytes as stored, not a decoded and re-encoded record, so field order counts too.
  auto stored = [&](std::string_view type, std::string_view id) {
    return GoldenScrub(WorldMust(w.store().Get(type, id)).value, names);
  };
  // Decoded because only the proposal's bytes are compared; the candidate's other fields are not
  // checked here.
  const Candidate candidate = w.Get<Candidate>("candidate", receipt.candidate_ids.at(0));
  EXPECT_EQ(stored("compilation_receipt", receipt.id), kGoldenReceipt);
  // Rebuilding the id from the operation id also pins how it is derived: with other parts the
  // lookup would miss the record.
  EXPECT_EQ(stored("compilation_rollback", stableID("compilation-rollback", {"op-golden"})), kGoldenRollback);
  EXPECT_EQ(stored("derivation_run", stableID("derivation", {"ai-wiki-change-set", "op-golden"})), kGoldenDerivation);
  EXPECT_EQ(GoldenScrub(candidate.proposed_object.bytes, names), kGoldenProposal);
  EXPECT_EQ(stored("knowledge_event", stableID("event", {"ai-change-set", "op-golden"})), kGoldenEvent);
}

}  // namespace
}  // namespace kestrune::knowledge::compile
