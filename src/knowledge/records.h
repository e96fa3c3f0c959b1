// The records of the knowledge base: the payload of every store object is one of the
// 26 top-level records below, written as compact JSON with its keys in the order of
// the members. The bytes of that JSON name the object in the store and feed its
// commit chain, so a writer and a reader must agree on every byte: each record has
// one field table that both EncodePayload and DecodePayload follow.
//
//   knowledge::Snapshot snap{.id = id, .source_id = source, ...};
//   std::string payload = TRY(knowledge::EncodePayload(snap));
//   knowledge::Snapshot back;
//   TRY(knowledge::DecodePayload(payload, &back));
//
// The JSON form: texts, numbers, bools and lists marked in their tables are left out
// when empty; a nested record and a time are always written; a std::optional list is
// written as null when absent and [] when empty; an optional time or record is left
// out when absent; maps are written in byte order of their keys; strings are escaped
// as Marshal escapes them ("<", ">", "&", U+2028, U+2029, invalid bytes as \ufffd);
// raw members keep their text. Reading matches keys exactly, else regardless of case,
// lets the last of repeated keys win, skips unknown keys, refuses a value of the
// wrong kind and leaves a field empty for null (json::DecodeText).
//
// Members are named after their JSON keys in snake case; the enumerated text fields
// hold the values of the sets in knowledge/types.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "base/timeutil.h"

namespace kestrune::knowledge {

// Progress counts over the units into which compilation splits a source.
struct SourceCoverage {
  int64_t units_total = 0;
  int64_t units_readable = 0;
  int64_t units_compiled = 0;
  std::vector<int64_t> failed_units;

  bool operator==(const SourceCoverage&) const = default;
};

// The stored copy of a file imported as a source.
struct ManagedSourceAsset {
  std::string id;
  std::string media_type;
  int64_t byte_size = 0;
  std::string content_digest;

  bool operator==(const ManagedSourceAsset&) const = default;
};

// Where knowledge came from, with its authorisation and processing progress.
struct Source {
  std::string id;
  std::string type;
  std::string title;
  std::string location;
  std::string workspace_root;
  std::string session_path;
  std::string lineage_id;
  std::vector<std::string> project_ids;
  std::vector<std::string> authorized_ops;
  int64_t protected_span_count = 0;
  std::string processing_status;
  std::string text_status;
  SourceCoverage coverage;
  std::string last_compiled_snapshot_id;
  std::optional<ManagedSourceAsset> managed_asset;
  std::vector<std::string> superseded_managed_asset_ids;
  bool continuous_sync = false;
  Time created_at;
  Time updated_at;

  bool operator==(const Source&) const = default;
};

// One immutable version of a source's content.
struct Snapshot {
  std::string id;
  std::string source_id;
  std::string content_hash;
  std::string content;
  std::string mime;
  Time observed_at;
  int64_t version = 0;

  bool operator==(const Snapshot&) const = default;
};

// An immutable, exactly located piece of one snapshot on which knowledge rests.
struct EvidenceSpan {
  std::string id;
  std::string snapshot_id;
  std::string structure_path;
  int64_t start = 0;
  int64_t end = 0;
  int64_t page = 0;
  int64_t line_start = 0;
  int64_t line_end = 0;
  std::string message_id;
  std::string speaker_role;
  bool aggregate = false;
  std::string span_hash;

  bool operator==(const EvidenceSpan&) const = default;
};

// A unit of saved knowledge (a note, fact, decision, ...) with the five knowledge states.
struct KnowledgeItem {
  std::string id;
  std::string kind;
  std::string capture_mode;
  std::string title;
  std::string body;
  std::string summary;
  std::vector<std::string> tags;
  std::vector<std::string> project_ids;
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
  std::string derivation_id;
  std::string assertion_state;
  std::string support_state;
  std::string conflict_state;
  std::string validity_state;
  std::string lifecycle_state;
  std::string superseded_by;
  std::optional<Time> valid_from;
  std::optional<Time> valid_to;
  Time created_at;
  Time updated_at;

  bool operator==(const KnowledgeItem&) const = default;
};

// A wiki page built from the knowledge, pointing at its current revision.
struct WikiPage {
  std::string id;
  std::string slug;
  std::string title;
  std::string summary;
  std::string body;
  std::vector<std::string> tags;
  std::vector<std::string> project_ids;
  std::vector<std::string> source_ids;
  std::vector<std::string> claim_ids;
  std::vector<std::string> entity_ids;
  std::string current_revision_id;
  std::string schema_id;
  std::string page_kind;
  std::string management_mode;
  std::string last_lint_report_id;
  std::string assertion_state;
  std::string support_state;
  std::string conflict_state;
  std::string validity_state;
  std::string lifecycle_state;
  Time created_at;
  Time updated_at;

  bool operator==(const WikiPage&) const = default;
};

// One immutable revision of a wiki page; a page's revisions chain through their parents.
struct WikiRevision {
  std::string id;
  std::string page_id;
  std::string parent_revision_id;
  int64_t revision = 0;
  std::string title;
  std::string summary;
  std::string body;
  std::vector<std::string> tags;
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
  std::string derivation_id;
  std::string schema_id;
  std::string compiler_mode;
  std::string editor;
  std::string change_summary;
  Time created_at;

  bool operator==(const WikiRevision&) const = default;
};

// One statement (subject, predicate, value) on a wiki page, with its evidence and the five knowledge states.
struct Claim {
  std::string id;
  std::string page_id;
  std::string subject;
  std::string predicate;
  std::string value;
  std::map<std::string, std::string> qualifiers;
  std::vector<std::string> project_ids;
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> speaker_roles;
  std::string derivation_id;
  std::string assertion_state;
  std::string support_state;
  std::string conflict_state;
  std::string validity_state;
  std::string lifecycle_state;
  std::string superseded_by;
  std::optional<Time> valid_from;
  std::optional<Time> valid_to;
  Time created_at;
  Time updated_at;

  bool operator==(const Claim&) const = default;
};

// A named thing the knowledge is about.
struct Entity {
  std::string id;
  std::string canonical_name;
  std::vector<std::string> aliases;
  std::string kind;
  std::string description;
  std::vector<std::string> source_ids;
  Time created_at;
  Time updated_at;

  bool operator==(const Entity&) const = default;
};

// A typed edge between two objects of the knowledge graph.
struct Relation {
  std::string id;
  std::string from_id;
  std::string type;
  std::string to_id;
  std::vector<std::string> evidence_ids;
  double confidence = 0;
  std::string state;
  Time created_at;

  bool operator==(const Relation&) const = default;
};

// An immutable record of one processing step that turned snapshots and evidence into objects.
struct DerivationRun {
  std::string id;
  std::optional<std::vector<std::string>> input_snapshot_ids;
  std::optional<std::vector<std::string>> evidence_ids;
  std::string processor;
  std::string processor_version;
  std::string provider;
  std::string model;
  std::string prompt_template_hash;
  std::map<std::string, std::string> parameters;
  std::optional<std::vector<std::string>> output_ids;
  std::string output_hash;
  std::string replay_level;
  Time started_at;
  Time finished_at;
  std::string error;

  bool operator==(const DerivationRun&) const = default;
};

// Two or more claims that contradict each other.
struct ClaimConflict {
  std::string id;
  std::optional<std::vector<std::string>> claim_ids;
  std::optional<std::vector<std::string>> evidence_ids;
  std::string reason;
  std::string scope_key;
  std::optional<Time> valid_from;
  std::optional<Time> valid_to;
  std::string state;
  std::string resolution;
  std::optional<Time> resolved_at;
  Time created_at;
  Time updated_at;

  bool operator==(const ClaimConflict&) const = default;
};

// A user's rule that several terms mean one canonical term.
struct AliasRule {
  std::string id;
  std::string canonical;
  std::optional<std::vector<std::string>> aliases;
  bool active = false;
  std::string created_by;
  Time created_at;
  Time updated_at;

  bool operator==(const AliasRule&) const = default;
};

// The schema's rule for one kind of wiki page.
struct WikiPageRule {
  std::string kind;
  std::string label;
  std::string purpose;
  std::optional<std::vector<std::string>> required_sections;
  bool auto_create = false;
  bool review_on_change = false;

  bool operator==(const WikiPageRule&) const = default;
};

// One lint rule of a schema.
struct KnowledgeLintRule {
  std::string id;
  std::string severity;
  std::string description;

  bool operator==(const KnowledgeLintRule&) const = default;
};

// The versioned editorial rules under which wiki pages are compiled.
struct KnowledgeSchema {
  std::string id;
  int64_t version = 0;
  std::string name;
  std::string description;
  std::optional<std::vector<WikiPageRule>> page_rules;
  std::optional<std::vector<std::string>> allowed_relations;
  std::string naming_policy;
  std::string merge_policy;
  std::string evidence_policy;
  std::string conflict_policy;
  std::string human_review_policy;
  std::optional<std::vector<KnowledgeLintRule>> lint_rules;
  std::string prompt_template_hash;
  std::string lifecycle_state;
  Time created_at;
  Time updated_at;

  bool operator==(const KnowledgeSchema&) const = default;
};

// An immutable entry of the knowledge activity log.
struct KnowledgeEvent {
  std::string id;
  std::string kind;
  std::string summary;
  std::vector<std::string> object_ids;
  std::vector<std::string> source_ids;
  std::string schema_id;
  std::string derivation_id;
  std::string receipt_id;
  Time created_at;

  bool operator==(const KnowledgeEvent&) const = default;
};

// One finding of a lint pass.
struct WikiLintFinding {
  std::string id;
  std::string rule_id;
  std::string severity;
  std::string object_id;
  std::vector<std::string> related_ids;
  std::string title;
  std::string explanation;
  std::string action;

  bool operator==(const WikiLintFinding&) const = default;
};

// The immutable result of one lint pass over the wiki.
struct WikiLintReport {
  std::string id;
  std::string schema_id;
  std::string input_hash;
  int64_t health_score = 0;
  std::string status;
  int64_t pages_scanned = 0;
  int64_t claims_scanned = 0;
  int64_t sources_scanned = 0;
  int64_t errors = 0;
  int64_t warnings = 0;
  int64_t information = 0;
  std::vector<WikiLintFinding> findings;
  Time created_at;

  bool operator==(const WikiLintReport&) const = default;
};

// A named, saved selection of knowledge that is evaluated into lists of matching objects.
struct KnowledgeSet {
  std::string id;
  std::string name;
  std::string project_id;
  std::string retrieval_scope;
  std::string query;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> pinned_item_ids;
  std::vector<std::string> pinned_page_ids;
  std::vector<std::string> source_ids;
  std::vector<std::string> materialized_object_ids;
  std::vector<std::string> materialized_claim_ids;
  std::vector<std::string> materialized_evidence_ids;
  uint64_t last_evaluated_sequence = 0;
  Time last_evaluated_at;
  std::string evaluation_state;
  std::string evaluation_cursor;
  int64_t evaluation_query_index = 0;
  int64_t evaluation_matched = 0;
  int64_t evaluation_source_count = 0;
  double evaluation_coverage = 0;
  std::string evaluation_error;
  uint64_t evaluation_watermark = 0;
  uint64_t evaluation_generation = 0;
  bool cancel_requested = false;
  bool continuous_sync = false;
  Time created_at;
  Time updated_at;

  bool operator==(const KnowledgeSet&) const = default;
};

// A proposed object that waits for the user's decision.
struct Candidate {
  std::string id;
  std::string workflow;
  std::string proposed_type;
  json::RawMessage proposed_object;
  std::optional<std::vector<std::string>> evidence_ids;
  std::string risk;
  std::string reason;
  Time created_at;
  std::optional<Time> resolved_at;
  std::string resolution;

  bool operator==(const Candidate&) const = default;
};

// One object of a context receipt and how far it got.
struct ReceiptEntry {
  std::string object_id;
  std::string stage;
  std::string title;
  std::string content;
  std::string content_hash;
  std::string source_id;
  std::vector<std::string> source_ids;
  std::string evidence_id;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> speaker_roles;
  std::string reason;

  bool operator==(const ReceiptEntry&) const = default;
};

// The record of one assembly of knowledge into a model's context.
struct ContextReceipt {
  std::string id;
  std::string knowledge_set_id;
  std::vector<std::string> knowledge_set_ids;
  std::string project_id;
  std::string retrieval_scope;
  std::string trusted_origin;
  std::string session_path;
  std::string query;
  uint64_t commit_sequence = 0;
  std::string prepared_display_hash;
  std::string prepared_input_hash;
  std::string policy_decision_id;
  std::string dispatch_decision_id;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string request_id;
  std::optional<std::vector<ReceiptEntry>> entries;
  Time created_at;

  bool operator==(const ContextReceipt&) const = default;
};

// The user's permission for some operations on some sources or projects.
struct PolicyGrant {
  std::string id;
  std::vector<std::string> source_ids;
  std::vector<std::string> project_ids;
  std::optional<std::vector<std::string>> operations;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string granted_by;
  Time granted_at;
  std::optional<Time> expires_at;
  std::optional<Time> revoked_at;
  uint64_t epoch = 0;

  bool operator==(const PolicyGrant&) const = default;
};

// One immutable allow or deny decision about an operation.
struct PolicyDecision {
  std::string id;
  std::vector<std::string> grant_ids;
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
  std::vector<std::string> knowledge_set_ids;
  std::string project_id;
  std::string operation;
  std::string provider;
  std::string model;
  std::string purpose;
  std::string manifest_hash;
  bool allowed = false;
  std::string reason;
  uint64_t epoch = 0;
  Time decided_at;

  bool operator==(const PolicyDecision&) const = default;
};

// The deletion of a closure of objects, driven through phases behind a barrier.
struct DeletionJob {
  std::string id;
  std::optional<std::vector<std::string>> object_ids;
  std::vector<std::string> managed_asset_ids;
  uint64_t barrier_sequence = 0;
  std::string phase;
  std::vector<std::string> verification;
  std::string error;
  Time created_at;
  Time updated_at;

  bool operator==(const DeletionJob&) const = default;
};

// The migration state of one record of the legacy memory store.
struct MigrationJournal {
  std::string id;
  std::string legacy_ref;
  std::string legacy_hash;
  std::vector<std::string> target_ids;
  std::string operation_id;
  std::string phase;
  bool verified = false;
  int64_t retry_count = 0;
  std::string error;
  Time updated_at;

  bool operator==(const MigrationJournal&) const = default;
};

// An immutable, encrypted copy of one exact model response.
struct AIRawAudit {
  std::string id;
  std::string input_policy_decision_id;
  std::string run_id;
  int64_t attempt = 0;
  std::string validation_code;
  std::string provider;
  std::string model;
  std::string nonce;
  std::string ciphertext;
  std::string plaintext_hash;
  std::string algorithm;
  Time created_at;

  bool operator==(const AIRawAudit&) const = default;
};

// One input unit of a compilation run.
struct CompilationSourceInput {
  std::string source_id;
  std::string snapshot_id;
  std::optional<std::vector<std::string>> evidence_ids;
  std::string mode;
  int64_t unit_index = 0;
  int64_t unit_count = 0;
  int64_t page = 0;
  std::string structure_path;
  std::string content_hash;
  std::string asset_id;
  std::string media_type;
  int64_t byte_size = 0;
  int64_t token_estimate = 0;

  bool operator==(const CompilationSourceInput&) const = default;
};

// The resume point of a partly compiled manifest.
struct CompilationCursor {
  std::string manifest_hash;
  std::string source_watermark;
  int64_t next_input_index = 0;
  int64_t processed_tokens = 0;
  Time expires_at;
  std::string cursor_hash;

  bool operator==(const CompilationCursor&) const = default;
};

// One run of model-driven compilation over an exact window of an input manifest.
struct KnowledgeCompilationRun {
  std::string id;
  std::string manifest_hash;
  std::string source_watermark;
  std::string provider;
  std::string model;
  std::string model_ref;
  std::optional<std::vector<std::string>> source_ids;
  std::vector<CompilationSourceInput> inputs;
  int64_t input_start = 0;
  int64_t input_end = 0;
  int64_t input_total = 0;
  std::string state;
  bool knowledge_changed = false;
  std::vector<std::string> output_ids;
  std::string error_code;
  std::optional<CompilationCursor> cursor;
  Time created_at;
  Time updated_at;
  std::optional<Time> finished_at;

  bool operator==(const KnowledgeCompilationRun&) const = default;
};

// The immutable result of applying one model-produced change set.
struct KnowledgeCompilationReceipt {
  std::string id;
  std::string run_id;
  std::string operation_id;
  std::string change_set_hash;
  std::string status;
  int64_t pages_created = 0;
  int64_t pages_updated = 0;
  int64_t pages_unchanged = 0;
  int64_t pages_skipped = 0;
  int64_t claims_committed = 0;
  int64_t relations_committed = 0;
  std::vector<std::string> page_ids;
  std::vector<std::string> conflict_ids;
  std::vector<std::string> candidate_ids;
  std::optional<std::vector<std::string>> source_ids;
  int64_t processed_units = 0;
  int64_t total_units = 0;
  std::vector<int64_t> failed_units;
  std::string provider;
  std::string model;
  std::string input_policy_decision_id;
  std::string output_policy_decision_id;
  uint64_t committed_sequence = 0;
  Time committed_at;
  bool duplicate = false;

  bool operator==(const KnowledgeCompilationReceipt&) const = default;
};

// One object that a compilation wrote.
struct CompilationRollbackObject {
  std::string type;
  std::string id;
  bool created = false;
  std::string applied_hash;
  json::RawMessage previous;

  bool operator==(const CompilationRollbackObject&) const = default;
};

// What a compilation changed, object by object, so that it can be undone.
struct CompilationRollback {
  std::string id;
  std::string run_id;
  std::string receipt_id;
  std::string compilation_operation_id;
  std::optional<std::vector<CompilationRollbackObject>> objects;
  Time created_at;
  std::optional<Time> rolled_back_at;
  std::string rollback_operation_id;

  bool operator==(const CompilationRollback&) const = default;
};

// The Json trees of the records, for code that works on Json; a raw member holds its
// parsed value there. The payload bytes come from EncodePayload only.
void to_json(Json& j, const SourceCoverage& v);
Error FromJson(const Json& j, SourceCoverage* out);
void to_json(Json& j, const ManagedSourceAsset& v);
Error FromJson(const Json& j, ManagedSourceAsset* out);
void to_json(Json& j, const Source& v);
Error FromJson(const Json& j, Source* out);
void to_json(Json& j, const Snapshot& v);
Error FromJson(const Json& j, Snapshot* out);
void to_json(Json& j, const EvidenceSpan& v);
Error FromJson(const Json& j, EvidenceSpan* out);
void to_json(Json& j, const KnowledgeItem& v);
Error FromJson(const Json& j, KnowledgeItem* out);
void to_json(Json& j, const WikiPage& v);
Error FromJson(const Json& j, WikiPage* out);
void to_json(Json& j, const WikiRevision& v);
Error FromJson(const Json& j, WikiRevision* out);
void to_json(Json& j, const Claim& v);
Error FromJson(const Json& j, Claim* out);
void to_json(Json& j, const Entity& v);
Error FromJson(const Json& j, Entity* out);
void to_json(Json& j, const Relation& v);
Error FromJson(const Json& j, Relation* out);
void to_json(Json& j, const DerivationRun& v);
Error FromJson(const Json& j, DerivationRun* out);
void to_json(Json& j, const ClaimConflict& v);
Error FromJson(const Json& j, ClaimConflict* out);
void to_json(Json& j, const AliasRule& v);
Error FromJson(const Json& j, AliasRule* out);
void to_json(Json& j, const WikiPageRule& v);
Error FromJson(const Json& j, WikiPageRule* out);
void to_json(Json& j, const KnowledgeLintRule& v);
Error FromJson(const Json& j, KnowledgeLintRule* out);
void to_json(Json& j, const KnowledgeSchema& v);
Error FromJson(const Json& j, KnowledgeSchema* out);
void to_json(Json& j, const KnowledgeEvent& v);
Error FromJson(const Json& j, KnowledgeEvent* out);
void to_json(Json& j, const WikiLintFinding& v);
Error FromJson(const Json& j, WikiLintFinding* out);
void to_json(Json& j, const WikiLintReport& v);
Error FromJson(const Json& j, WikiLintReport* out);
void to_json(Json& j, const KnowledgeSet& v);
Error FromJson(const Json& j, KnowledgeSet* out);
void to_json(Json& j, const Candidate& v);
Error FromJson(const Json& j, Candidate* out);
void to_json(Json& j, const ReceiptEntry& v);
Error FromJson(const Json& j, ReceiptEntry* out);
void to_json(Json& j, const ContextReceipt& v);
Error FromJson(const Json& j, ContextReceipt* out);
void to_json(Json& j, const PolicyGrant& v);
Error FromJson(const Json& j, PolicyGrant* out);
void to_json(Json& j, const PolicyDecision& v);
Error FromJson(const Json& j, PolicyDecision* out);
void to_json(Json& j, const DeletionJob& v);
Error FromJson(const Json& j, DeletionJob* out);
void to_json(Json& j, const MigrationJournal& v);
Error FromJson(const Json& j, MigrationJournal* out);
void to_json(Json& j, const AIRawAudit& v);
Error FromJson(const Json& j, AIRawAudit* out);
void to_json(Json& j, const CompilationSourceInput& v);
Error FromJson(const Json& j, CompilationSourceInput* out);
void to_json(Json& j, const CompilationCursor& v);
Error FromJson(const Json& j, CompilationCursor* out);
void to_json(Json& j, const KnowledgeCompilationRun& v);
Error FromJson(const Json& j, KnowledgeCompilationRun* out);
void to_json(Json& j, const KnowledgeCompilationReceipt& v);
Error FromJson(const Json& j, KnowledgeCompilationReceipt* out);
void to_json(Json& j, const CompilationRollbackObject& v);
Error FromJson(const Json& j, CompilationRollbackObject* out);
void to_json(Json& j, const CompilationRollback& v);
Error FromJson(const Json& j, CompilationRollback* out);

// The payload of v: its compact JSON. Fails only for a value that JSON cannot hold
// (a NaN or infinite float) or a raw member that is not one JSON value.
// DecodePayload reads a payload into *out by the reading rules above; the payload
// null leaves *out as it was. Errors are the decoder's (json::DecodeText).
Result<std::string> EncodePayload(const Source& v);
Error DecodePayload(std::string_view payload, Source* out);
Result<std::string> EncodePayload(const Snapshot& v);
Error DecodePayload(std::string_view payload, Snapshot* out);
Result<std::string> EncodePayload(const EvidenceSpan& v);
Error DecodePayload(std::string_view payload, EvidenceSpan* out);
Result<std::string> EncodePayload(const KnowledgeItem& v);
Error DecodePayload(std::string_view payload, KnowledgeItem* out);
Result<std::string> EncodePayload(const WikiPage& v);
Error DecodePayload(std::string_view payload, WikiPage* out);
Result<std::string> EncodePayload(const WikiRevision& v);
Error DecodePayload(std::string_view payload, WikiRevision* out);
Result<std::string> EncodePayload(const Claim& v);
Error DecodePayload(std::string_view payload, Claim* out);
Result<std::string> EncodePayload(const Entity& v);
Error DecodePayload(std::string_view payload, Entity* out);
Result<std::string> EncodePayload(const Relation& v);
Error DecodePayload(std::string_view payload, Relation* out);
Result<std::string> EncodePayload(const DerivationRun& v);
Error DecodePayload(std::string_view payload, DerivationRun* out);
Result<std::string> EncodePayload(const ClaimConflict& v);
Error DecodePayload(std::string_view payload, ClaimConflict* out);
Result<std::string> EncodePayload(const AliasRule& v);
Error DecodePayload(std::string_view payload, AliasRule* out);
Result<std::string> EncodePayload(const KnowledgeSchema& v);
Error DecodePayload(std::string_view payload, KnowledgeSchema* out);
Result<std::string> EncodePayload(const KnowledgeEvent& v);
Error DecodePayload(std::string_view payload, KnowledgeEvent* out);
Result<std::string> EncodePayload(const WikiLintReport& v);
Error DecodePayload(std::string_view payload, WikiLintReport* out);
Result<std::string> EncodePayload(const KnowledgeSet& v);
Error DecodePayload(std::string_view payload, KnowledgeSet* out);
Result<std::string> EncodePayload(const Candidate& v);
Error DecodePayload(std::string_view payload, Candidate* out);
Result<std::string> EncodePayload(const ContextReceipt& v);
Error DecodePayload(std::string_view payload, ContextReceipt* out);
Result<std::string> EncodePayload(const PolicyGrant& v);
Error DecodePayload(std::string_view payload, PolicyGrant* out);
Result<std::string> EncodePayload(const PolicyDecision& v);
Error DecodePayload(std::string_view payload, PolicyDecision* out);
Result<std::string> EncodePayload(const DeletionJob& v);
Error DecodePayload(std::string_view payload, DeletionJob* out);
Result<std::string> EncodePayload(const MigrationJournal& v);
Error DecodePayload(std::string_view payload, MigrationJournal* out);
Result<std::string> EncodePayload(const AIRawAudit& v);
Error DecodePayload(std::string_view payload, AIRawAudit* out);
Result<std::string> EncodePayload(const CompilationCursor& v);
Error DecodePayload(std::string_view payload, CompilationCursor* out);
Result<std::string> EncodePayload(const KnowledgeCompilationRun& v);
Error DecodePayload(std::string_view payload, KnowledgeCompilationRun* out);
Result<std::string> EncodePayload(const KnowledgeCompilationReceipt& v);
Error DecodePayload(std::string_view payload, KnowledgeCompilationReceipt* out);
Result<std::string> EncodePayload(const CompilationRollback& v);
Error DecodePayload(std::string_view payload, CompilationRollback* out);

}  // namespace kestrune::knowledge
