// One valid record of every object type, for the tests of the payload rules and of
// the store invariants, which break them one rule at a time.
#pragma once

#include <string>

#include "knowledge/governance.h"
#include "knowledge/ids.h"
#include "knowledge/records.h"

namespace kestrune::knowledge::testing {

// The letter a repeated 64 times has the shape of a digest, 64 hex digits, so it fits wherever a
// rule checks the shape alone. Where a rule computes the hash again, the fixtures call hashBytes
// or compilationCursorHash instead.
inline const std::string kFixtureHash(64, 'a');
// T1 lies one day before T2. Records that carry a pair of times put T1 first, so a test breaks the
// order rule by swapping the two fields.
inline const Time kFixtureT1 = Time::Date(2026, 3, 1, 10, 0, 0, 0);
inline const Time kFixtureT2 = Time::Date(2026, 3, 2, 10, 0, 0, 0);

// The five knowledge states of a current, active, uncontested record.
template <class T>
void SetFixtureStates(T& v, std::string assertion) {
  // The assertion state is the one the caller picks, because the evidence and source rules depend
  // on it: an active item that is not user-authored needs evidence, and such a wiki page needs a
  // source.
  v.assertion_state = std::move(assertion);
  v.support_state = "single_lineage";
  v.conflict_state = "clear";
  v.validity_state = "current";
  v.lifecycle_state = "active";
}

inline Source ValidSource(std::string id = "source-1") {
  Source v;
  v.id = std::move(id);
  v.type = "file";
  v.title = "Notes";
  v.lineage_id = "lineage-1";
  v.authorized_ops = {"read", "send"};
  // Units are numbered from 0, so with three units the failed unit 2 is the last valid index. A
  // failed unit 3, or a compiled count of 4, breaks the coverage rules.
  v.coverage.units_total = 3;
  v.coverage.units_readable = 2;
  v.coverage.failed_units = {2};
  v.managed_asset = ManagedSourceAsset{"asset-1", "application/pdf", 10, kFixtureHash};
  // A superseded asset must differ from the current one, here "asset-1", and may not be listed
  // twice.
  v.superseded_managed_asset_ids = {"asset-0"};
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline Snapshot ValidSnapshot(std::string id = "snapshot-1", std::string source = "source-1") {
  Snapshot v;
  v.id = std::move(id);
  v.source_id = std::move(source);
  v.content = "héllo world";
  // The hash is taken from the content just set. A test that changes the content without hashing
  // again gets the mismatch message.
  v.content_hash = hashBytes(v.content);
  v.observed_at = kFixtureT1;
  v.version = 1;
  return v;
}

inline EvidenceSpan ValidEvidenceSpan(std::string id = "evidence-1", std::string snapshot = "snapshot-1") {
  EvidenceSpan v;
  v.id = std::move(id);
  v.snapshot_id = std::move(snapshot);
  v.start = 0;
  v.end = 6;  // "héllo": the é takes two bytes
  // The range from 0 to 6 covers the first six bytes of the content in ValidSnapshot, end
  // excluded. The escapes spell out the two bytes of é: h is 1, é is 2 and llo is 3, which makes
  // 6. The second escape ends at the l, since l is no hex digit.
  v.span_hash = hashBytes("h\xC3\xA9llo");
  v.line_start = 1;
  v.line_end = 1;
  v.speaker_role = "user";
  return v;
}

inline KnowledgeItem ValidKnowledgeItem(std::string id = "knowledge-1") {
  KnowledgeItem v;
  v.id = std::move(id);
  v.kind = "fact";
  v.capture_mode = "user_saved";
  v.title = "Fact";
  v.body = "The body";
  v.source_ids = {"source-1"};
  v.evidence_ids = {"evidence-1"};
  // An "extracted" and active item must name evidence; with "user_authored" the evidence list
  // could be empty.
  SetFixtureStates(v, "extracted");
  v.valid_from = kFixtureT1;
  v.valid_to = kFixtureT2;
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline WikiPage ValidWikiPage(std::string id = "wiki-1") {
  WikiPage v;
  v.id = std::move(id);
  v.slug = "page";
  v.title = "Page";
  v.body = "Body";
  v.source_ids = {"source-1"};
  // This is the default id of ValidWikiRevision, whose default page is "wiki-1" in turn, so the
  // two default records point at each other.
  v.current_revision_id = "revision-1";
  v.page_kind = "topic";
  v.management_mode = "automatic";
  SetFixtureStates(v, "ai_synthesized");
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline WikiRevision ValidWikiRevision(std::string id = "revision-1", std::string page = "wiki-1") {
  WikiRevision v;
  v.id = std::move(id);
  v.page_id = std::move(page);
  // Revision 1 must have no parent. Raising the number to 2 makes a parent_revision_id necessary.
  v.revision = 1;
  v.title = "Page";
  v.body = "Body";
  v.editor = "user";
  v.created_at = kFixtureT1;
  return v;
}

inline Claim ValidClaim(std::string id = "claim-1", std::string page = "wiki-1") {
  Claim v;
  v.id = std::move(id);
  v.page_id = std::move(page);
  v.subject = "s";
  v.predicate = "p";
  v.value = "v";
  v.qualifiers = {{"when", "now"}};
  v.evidence_ids = {"evidence-1"};
  // The spaces and the capital letter pass because roles are trimmed and lower-cased before they
  // are compared.
  v.speaker_roles = {" User "};
  SetFixtureStates(v, "extracted");
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline Entity ValidEntity(std::string id = "entity-1") {
  Entity v;
  v.id = std::move(id);
  v.canonical_name = "Kestrel";
  v.kind = "bird";
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline Relation ValidRelation(std::string id = "relation-1") {
  Relation v;
  v.id = std::move(id);
  // The two ends must differ; setting to_id to "claim-1" as well breaks the endpoint rule.
  v.from_id = "claim-1";
  v.type = "related_to";
  v.to_id = "entity-1";
  // A confidence of 1 is still accepted, while 1.5 is refused.
  v.confidence = 1;
  v.state = "confirmed";
  v.created_at = kFixtureT1;
  return v;
}

inline DerivationRun ValidDerivationRun(std::string id = "derivation-1") {
  DerivationRun v;
  v.id = std::move(id);
  v.input_snapshot_ids = std::vector<std::string>{"snapshot-1"};
  v.evidence_ids = std::vector<std::string>{"evidence-1"};
  v.processor = "literal";
  v.processor_version = "1";
  v.output_ids = std::vector<std::string>{"knowledge-1"};
  v.output_hash = kFixtureHash;
  // This level asks for no provider or model, which are left unset here;
  // "non_reproducible_external" needs both.
  v.replay_level = "bit_exact";
  v.started_at = kFixtureT1;
  v.finished_at = kFixtureT2;
  return v;
}

inline ClaimConflict ValidClaimConflict(std::string id = "claim-conflict-1") {
  ClaimConflict v;
  v.id = std::move(id);
  // The two ids must still differ after trimming, so "claim-1" beside " claim-1 " counts as one
  // claim.
  v.claim_ids = std::vector<std::string>{"claim-1", "claim-2"};
  v.evidence_ids = std::vector<std::string>{"evidence-1"};
  v.reason = "differ";
  // A suspected conflict needs no resolution. Changing the state to "resolved" requires both
  // resolution and resolved_at.
  v.state = "suspected";
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline AliasRule ValidAliasRule(std::string id = "alias-1") {
  AliasRule v;
  v.id = std::move(id);
  v.canonical = "AI";
  v.aliases = std::vector<std::string>{"artificial intelligence"};
  v.active = true;
  v.created_by = "user";
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline KnowledgeSchema ValidKnowledgeSchema(std::string id = "schema-1") {
  KnowledgeSchema v;
  v.id = std::move(id);
  v.version = 1;
  v.name = "Schema";
  v.description = "Rules";
  // The rule is filled by position, so a change in the field order of WikiPageRule must be
  // followed here. The page kind "topic" may occur in one rule only.
  v.page_rules = std::vector<WikiPageRule>{{"topic", "Topic", "About one topic", std::nullopt, true, false}};
  v.allowed_relations = std::vector<std::string>{"related_to"};
  // The assignments run from right to left and give all five policies the same text.
  v.naming_policy = v.merge_policy = v.evidence_policy = v.conflict_policy = v.human_review_policy = "policy";
  v.lint_rules = std::vector<KnowledgeLintRule>{{"orphan", "warning", "Pages without links"}};
  v.prompt_template_hash = kFixtureHash;
  v.lifecycle_state = "active";
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline KnowledgeEvent ValidKnowledgeEvent(std::string id = "event-1") {
  KnowledgeEvent v;
  v.id = std::move(id);
  v.kind = "ingest";
  v.summary = "Saved";
  v.created_at = kFixtureT1;
  return v;
}

inline WikiLintReport ValidWikiLintReport(std::string id = "lint-1") {
  WikiLintReport v;
  v.id = std::move(id);
  v.schema_id = "schema-1";
  v.input_hash = kFixtureHash;
  // The score runs from 0 to 100, so this is its upper end; 101 and -1 are refused.
  v.health_score = 100;
  v.status = "healthy";
  WikiLintFinding f;
  f.id = "lint-finding-1";
  f.rule_id = "orphan";
  f.severity = "info";
  f.title = "Orphan";
  f.explanation = "No links";
  v.findings = {f};
  v.created_at = kFixtureT1;
  return v;
}

inline KnowledgeSet ValidKnowledgeSet(std::string id = "set-1") {
  KnowledgeSet v;
  v.id = std::move(id);
  v.name = "Set";
  v.query = "birds";
  v.materialized_object_ids = {"knowledge-1"};
  // Because materialized_object_ids is not empty, the sequence must be above 0.
  v.last_evaluated_sequence = 1;
  v.last_evaluated_at = kFixtureT1;
  v.evaluation_state = "complete";
  v.evaluation_coverage = 1;
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline Candidate ValidCandidate(std::string id = "candidate-1") {
  Candidate v;
  v.id = std::move(id);
  v.workflow = "ai_wiki_synthesis";
  v.proposed_type = "wiki_page";
  // The proposal is raw JSON with nothing but an id. That satisfies the candidate's own rules,
  // although a wiki page stored with this payload would fail for its missing slug, title and body.
  v.proposed_object.bytes = R"({"id":"wiki-2"})";
  v.risk = "low";
  v.reason = "review";
  v.created_at = kFixtureT1;
  return v;
}

inline ContextReceipt ValidContextReceipt(std::string id = "receipt-1") {
  ContextReceipt v;
  v.id = std::move(id);
  v.query = "birds";
  v.commit_sequence = 1;
  ReceiptEntry e;
  e.object_id = "knowledge-1";
  e.stage = "retrieved";
  e.content_hash = kFixtureHash;
  v.entries = std::vector<ReceiptEntry>{e};
  v.created_at = kFixtureT1;
  return v;
}

inline PolicyGrant ValidPolicyGrant(std::string id = "grant-1") {
  PolicyGrant v;
  v.id = std::move(id);
  v.operations = std::vector<std::string>{"send"};
  v.granted_by = "user";
  v.granted_at = kFixtureT1;
  // The expiry may equal granted_at but not come before it.
  v.expires_at = kFixtureT2;
  v.epoch = 1;
  return v;
}

inline PolicyDecision ValidPolicyDecision(std::string id = "decision-1") {
  PolicyDecision v;
  v.id = std::move(id);
  // An allowed "send" needs all of these at once: a grant, the manifest hash, the provider and the
  // model. A denial can do without grants.
  v.grant_ids = {"grant-1"};
  v.operation = "send";
  v.provider = "openai";
  v.model = "gpt";
  v.manifest_hash = kFixtureHash;
  v.allowed = true;
  v.reason = "granted";
  v.epoch = 1;
  v.decided_at = kFixtureT1;
  return v;
}

inline DeletionJob ValidDeletionJob(std::string id = "deletion-1") {
  DeletionJob v;
  v.id = std::move(id);
  // These ids belong to none of the default source and asset fixtures, so the job does not name
  // "source-1" or "asset-1".
  v.object_ids = std::vector<std::string>{"source-9"};
  v.managed_asset_ids = {"asset-9"};
  v.barrier_sequence = 1;
  v.phase = "planned";
  v.created_at = kFixtureT1;
  v.updated_at = kFixtureT2;
  return v;
}

inline MigrationJournal ValidMigrationJournal(std::string id = "migration-1") {
  MigrationJournal v;
  v.id = std::move(id);
  v.legacy_ref = "memory/a.md";
  v.legacy_hash = kFixtureHash;
  v.operation_id = "op-1";
  v.phase = "shadow";
  v.updated_at = kFixtureT1;
  return v;
}

inline AIRawAudit ValidAIRawAudit(std::string id = "audit-1") {
  AIRawAudit v;
  v.id = std::move(id);
  v.input_policy_decision_id = "decision-1";
  v.provider = "openai";
  v.model = "gpt";
  v.nonce = "bm9uY2U";
  v.ciphertext = "Y2lwaGVy";
  v.plaintext_hash = kFixtureHash;
  // The algorithm name is compared with its case; "aes-256-gcm" is refused. The run id and attempt
  // stay unset, as one without the other is invalid.
  v.algorithm = "AES-256-GCM";
  v.created_at = kFixtureT1;
  return v;
}

inline CompilationCursor ValidCompilationCursor() {
  CompilationCursor c;
  c.manifest_hash = kFixtureHash;
  c.source_watermark = std::string(64, 'b');
  c.next_input_index = 1;
  c.processed_tokens = 10;
  c.expires_at = kFixtureT2;
  // The hash is computed last because it covers fields set above, such as expires_at. A later
  // change to that instant makes the cursor invalid until the hash is computed again.
  c.cursor_hash = compilationCursorHash(c);
  return c;
}

inline KnowledgeCompilationRun ValidCompilationRun(std::string id = "compilation-1") {
  KnowledgeCompilationRun v;
  v.id = std::move(id);
  v.manifest_hash = kFixtureHash;
  v.source_watermark = std::string(64, 'b');
  v.provider = "openai";
  v.model = "gpt";
  v.model_ref = "openai/gpt";
  v.source_ids = std::vector<std::string>{"source-1"};
  CompilationSourceInput in;
  // The source of an input must also appear in the run's source_ids.
  in.source_id = "source-1";
  in.snapshot_id = "snapshot-1";
  in.evidence_ids = std::vector<std::string>{"evidence-1"};
  in.mode = "text";
  in.unit_index = 0;
  in.unit_count = 2;
  in.content_hash = kFixtureHash;
  in.token_estimate = 10;
  v.inputs = {in};
  // The window runs from 0 up to but not including 1, out of 2 inputs in total, so it holds one
  // input and inputs must have one entry. The cursor resumes at index 1, where this window ends.
  v.input_start = 0;
  v.input_end = 1;
  v.input_total = 2;
  v.state = "committed";
  v.knowledge_changed = true;
  v.output_ids = {"wiki-1"};
  v.cursor = ValidCompilationCursor();
  v.created_at = kFixtureT1;
  // The last update is at T1, not T2, so that a test can move it past finished_at.
  v.updated_at = kFixtureT1;
  v.finished_at = kFixtureT2;
  return v;
}

inline KnowledgeCompilationReceipt ValidCompilationReceipt(std::string id = "compilation-receipt-1") {
  KnowledgeCompilationReceipt v;
  v.id = std::move(id);
  v.run_id = "compilation-1";
  v.operation_id = "op-1";
  v.change_set_hash = kFixtureHash;
  v.status = "committed";
  v.source_ids = std::vector<std::string>{"source-1"};
  v.processed_units = 1;
  v.total_units = 2;
  // One processed unit and one failed unit account for the total of 2. With the failed list
  // emptied the receipt is refused.
  v.failed_units = {1};
  v.provider = "openai";
  v.model = "gpt";
  v.committed_sequence = 1;
  v.committed_at = kFixtureT1;
  return v;
}

inline CompilationRollback ValidCompilationRollback(std::string id = "compilation-rollback-1") {
  CompilationRollback v;
  v.id = std::move(id);
  v.run_id = "compilation-1";
  v.receipt_id = "compilation-receipt-1";
  v.compilation_operation_id = "op-1";
  // The object marked true has no previous payload and would be refused with one; the object
  // marked false carries the payload it had before.
  CompilationRollbackObject created{"wiki_page", "wiki-1", true, kFixtureHash, {}};
  CompilationRollbackObject changed{"claim", "claim-1", false, kFixtureHash, {R"({"id":"claim-1"})"}};
  v.objects = std::vector<CompilationRollbackObject>{created, changed};
  v.created_at = kFixtureT1;
  return v;
}

}  // namespace kestrune::knowledge::testing
