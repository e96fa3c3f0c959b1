/*
 * Turns the knowledge records into JSON payload text and back. One constexpr field table per
 * record pairs each JSON key with a struct member and may add a mark for leaving the key out; the
 * macros after a table register it under a name, for JSON and for some records also for the wire.
 * EncodePayload and DecodePayload are overloaded on the record type and pass the same table to the
 * encoder and the decoder, so the two directions cannot drift apart. Records that occur only as
 * parts of others have a table but no payload functions. The tables hold no validation: they give
 * shape, not meaning.
 */
#include "knowledge/records.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/json_text.h"

namespace kestrune::knowledge {

// An entry holds the key, a pointer to the member and, where given, the condition for leaving the
// key out: kZero for numbers and flags, kEmpty for texts and lists, kAbsent for optional values.
// The keys are a stored format. Since one table serves both directions, a renamed key would still
// pass a round trip, yet payloads written under the old key would no longer match it.
constexpr auto kSourceCoverageFields = json::Fields(
    json::Field{"unitsTotal", &SourceCoverage::units_total, json::Omit::kZero},
    json::Field{"unitsReadable", &SourceCoverage::units_readable, json::Omit::kZero},
    json::Field{"unitsCompiled", &SourceCoverage::units_compiled, json::Omit::kZero},
    json::Field{"failedUnits", &SourceCoverage::failed_units, json::Omit::kEmpty});
// The table is a constexpr at namespace scope and so is private to this source file; the macros
// and the payload functions below are its users. SourceCoverage has no payload functions, which
// makes this registration the table's only use. Note that this macro is written without a
// semicolon, and KESTRUNE_WIRE_RECORD with one.
KESTRUNE_JSON_RECORD(SourceCoverage, kSourceCoverageFields, "SourceCoverage")

constexpr auto kManagedSourceAssetFields = json::Fields(
    json::Field{"id", &ManagedSourceAsset::id},
    json::Field{"mediaType", &ManagedSourceAsset::media_type},
    json::Field{"byteSize", &ManagedSourceAsset::byte_size},
    json::Field{"contentDigest", &ManagedSourceAsset::content_digest});
// None of the four entries has an omit mark, so a byteSize of 0 or an empty digest stays visible
// in the text instead of looking like a key that was never there.
KESTRUNE_JSON_RECORD(ManagedSourceAsset, kManagedSourceAssetFields, "ManagedSourceAsset")

constexpr auto kSourceFields = json::Fields(
    json::Field{"id", &Source::id},
    json::Field{"type", &Source::type},
    json::Field{"title", &Source::title},
    json::Field{"location", &Source::location, json::Omit::kEmpty},
    json::Field{"workspaceRoot", &Source::workspace_root, json::Omit::kEmpty},
    json::Field{"sessionPath", &Source::session_path, json::Omit::kEmpty},
    json::Field{"lineageId", &Source::lineage_id},
    json::Field{"projectIds", &Source::project_ids, json::Omit::kEmpty},
    json::Field{"authorizedOps", &Source::authorized_ops, json::Omit::kEmpty},
    json::Field{"protectedSpanCount", &Source::protected_span_count, json::Omit::kZero},
    json::Field{"processingStatus", &Source::processing_status, json::Omit::kEmpty},
    json::Field{"textStatus", &Source::text_status, json::Omit::kEmpty},
    json::Field{"coverage", &Source::coverage},
    json::Field{"lastCompiledSnapshotId", &Source::last_compiled_snapshot_id, json::Omit::kEmpty},
    json::Field{"managedAsset", &Source::managed_asset, json::Omit::kAbsent},
    json::Field{"supersededManagedAssetIds", &Source::superseded_managed_asset_ids, json::Omit::kEmpty},
    json::Field{"continuousSync", &Source::continuous_sync},
    json::Field{"createdAt", &Source::created_at},
    json::Field{"updatedAt", &Source::updated_at});
// managedAsset is marked kAbsent, not kEmpty: what counts is whether there is an asset at all, not
// whether its fields are filled. protectedSpanCount disappears at 0, so no count and a count of
// zero are the same payload. coverage and continuousSync carry no mark; a source with sync
// switched off says so explicitly. lineageId is also unmarked, although location, workspaceRoot
// and sessionPath may be left out.
KESTRUNE_JSON_RECORD(Source, kSourceFields, "Source")

constexpr auto kSnapshotFields = json::Fields(
    json::Field{"id", &Snapshot::id},
    json::Field{"sourceId", &Snapshot::source_id},
    json::Field{"contentHash", &Snapshot::content_hash},
    json::Field{"content", &Snapshot::content},
    json::Field{"mime", &Snapshot::mime, json::Omit::kEmpty},
    json::Field{"observedAt", &Snapshot::observed_at},
    json::Field{"version", &Snapshot::version});
// content has no mark, so a snapshot of an empty text still carries its key and stays
// distinguishable from a damaged payload without content. Only mime may be left out. The text
// itself is part of the payload, so a snapshot's payload grows with its content, which makes the
// trimming in EncodeRecordPayload matter most for records like this one.
KESTRUNE_JSON_RECORD(Snapshot, kSnapshotFields, "Snapshot")

constexpr auto kEvidenceSpanFields = json::Fields(
    json::Field{"id", &EvidenceSpan::id},
    json::Field{"snapshotId", &EvidenceSpan::snapshot_id},
    json::Field{"structurePath", &EvidenceSpan::structure_path, json::Omit::kEmpty},
    json::Field{"start", &EvidenceSpan::start},
    json::Field{"end", &EvidenceSpan::end},
    json::Field{"page", &EvidenceSpan::page, json::Omit::kZero},
    json::Field{"lineStart", &EvidenceSpan::line_start, json::Omit::kZero},
    json::Field{"lineEnd", &EvidenceSpan::line_end, json::Omit::kZero},
    json::Field{"messageId", &EvidenceSpan::message_id, json::Omit::kEmpty},
    json::Field{"speakerRole", &EvidenceSpan::speaker_role, json::Omit::kEmpty},
    json::Field{"aggregate", &EvidenceSpan::aggregate, json::Omit::kZero},
    json::Field{"spanHash", &EvidenceSpan::span_hash});
// start and end carry no mark, because 0 is an ordinary position: a span from 0 to 12 must keep
// both numbers. page, lineStart and lineEnd are dropped at 0, so there 0 can only mean that no
// page or line is known; a numbering that began at 0 would lose its first page or line. aggregate
// is dropped in the same way, so a missing key stands for the zero value.
KESTRUNE_JSON_RECORD(EvidenceSpan, kEvidenceSpanFields, "EvidenceSpan")

constexpr auto kKnowledgeItemFields = json::Fields(
    json::Field{"id", &KnowledgeItem::id},
    json::Field{"kind", &KnowledgeItem::kind},
    json::Field{"captureMode", &KnowledgeItem::capture_mode},
    json::Field{"title", &KnowledgeItem::title},
    json::Field{"body", &KnowledgeItem::body},
    json::Field{"summary", &KnowledgeItem::summary, json::Omit::kEmpty},
    json::Field{"tags", &KnowledgeItem::tags, json::Omit::kEmpty},
    json::Field{"projectIds", &KnowledgeItem::project_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &KnowledgeItem::source_ids, json::Omit::kEmpty},
    json::Field{"evidenceIds", &KnowledgeItem::evidence_ids, json::Omit::kEmpty},
    json::Field{"derivationId", &KnowledgeItem::derivation_id, json::Omit::kEmpty},
    json::Field{"assertionState", &KnowledgeItem::assertion_state},
    json::Field{"supportState", &KnowledgeItem::support_state},
    json::Field{"conflictState", &KnowledgeItem::conflict_state},
    json::Field{"validityState", &KnowledgeItem::validity_state},
    json::Field{"lifecycleState", &KnowledgeItem::lifecycle_state},
    json::Field{"supersededBy", &KnowledgeItem::superseded_by, json::Omit::kEmpty},
    json::Field{"validFrom", &KnowledgeItem::valid_from, json::Omit::kAbsent},
    json::Field{"validTo", &KnowledgeItem::valid_to, json::Omit::kAbsent},
    json::Field{"createdAt", &KnowledgeItem::created_at},
    json::Field{"updatedAt", &KnowledgeItem::updated_at});
// The five state entries, from assertionState to lifecycleState, have no mark and are independent
// of each other; the table does not stop a combination that makes no sense. validFrom and validTo
// are marked kAbsent, so an open end of the range has no key at all and is not mixed up with a
// time that happens to be zero. supersededBy is plain text, and an empty one means there is none.
KESTRUNE_JSON_RECORD(KnowledgeItem, kKnowledgeItemFields, "KnowledgeItem")

constexpr auto kWikiPageFields = json::Fields(
    json::Field{"id", &WikiPage::id},
    json::Field{"slug", &WikiPage::slug},
    json::Field{"title", &WikiPage::title},
    json::Field{"summary", &WikiPage::summary, json::Omit::kEmpty},
    json::Field{"body", &WikiPage::body},
    json::Field{"tags", &WikiPage::tags, json::Omit::kEmpty},
    json::Field{"projectIds", &WikiPage::project_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &WikiPage::source_ids, json::Omit::kEmpty},
    json::Field{"claimIds", &WikiPage::claim_ids, json::Omit::kEmpty},
    json::Field{"entityIds", &WikiPage::entity_ids, json::Omit::kEmpty},
    json::Field{"currentRevisionId", &WikiPage::current_revision_id},
    json::Field{"schemaId", &WikiPage::schema_id, json::Omit::kEmpty},
    json::Field{"pageKind", &WikiPage::page_kind, json::Omit::kEmpty},
    json::Field{"managementMode", &WikiPage::management_mode, json::Omit::kEmpty},
    json::Field{"lastLintReportId", &WikiPage::last_lint_report_id, json::Omit::kEmpty},
    json::Field{"assertionState", &WikiPage::assertion_state},
    json::Field{"supportState", &WikiPage::support_state},
    json::Field{"conflictState", &WikiPage::conflict_state},
    json::Field{"validityState", &WikiPage::validity_state},
    json::Field{"lifecycleState", &WikiPage::lifecycle_state},
    json::Field{"createdAt", &WikiPage::created_at},
    json::Field{"updatedAt", &WikiPage::updated_at});
// The JSON and the wire registration use the same table as the stored payload. An entry added,
// renamed or marked for omission therefore changes what is stored and what goes over the wire in
// one step, and a change meant for only one of them needs a table of its own.
KESTRUNE_JSON_RECORD(WikiPage, kWikiPageFields, "WikiPage")
KESTRUNE_WIRE_RECORD(WikiPage, kWikiPageFields, "WikiPage");

// The revision number is written without a mark, while parentRevisionId is left out when empty, so
// a revision without a parent is recognised by the missing key and not by its number. editor is
// unmarked as well: a revision whose editor is empty shows that openly.
constexpr auto kWikiRevisionFields = json::Fields(
    json::Field{"id", &WikiRevision::id},
    json::Field{"pageId", &WikiRevision::page_id},
    json::Field{"parentRevisionId", &WikiRevision::parent_revision_id, json::Omit::kEmpty},
    json::Field{"revision", &WikiRevision::revision},
    json::Field{"title", &WikiRevision::title},
    json::Field{"summary", &WikiRevision::summary, json::Omit::kEmpty},
    json::Field{"body", &WikiRevision::body},
    json::Field{"tags", &WikiRevision::tags, json::Omit::kEmpty},
    json::Field{"sourceIds", &WikiRevision::source_ids, json::Omit::kEmpty},
    json::Field{"evidenceIds", &WikiRevision::evidence_ids, json::Omit::kEmpty},
    json::Field{"derivationId", &WikiRevision::derivation_id, json::Omit::kEmpty},
    json::Field{"schemaId", &WikiRevision::schema_id, json::Omit::kEmpty},
    json::Field{"compilerMode", &WikiRevision::compiler_mode, json::Omit::kEmpty},
    json::Field{"editor", &WikiRevision::editor},
    json::Field{"changeSummary", &WikiRevision::change_summary, json::Omit::kEmpty},
    json::Field{"createdAt", &WikiRevision::created_at});
// A revision holds less than the page it belongs to. It has title, summary, body, tags, sourceIds
// and schemaId, but no slug, projectIds, claimIds, entityIds or state entries, so a page cannot be
// rebuilt from its revision alone. In turn evidenceIds and derivationId are kept on the revision
// and not on the page. A new page field that should have a history must be added to both tables.
KESTRUNE_JSON_RECORD(WikiRevision, kWikiRevisionFields, "WikiRevision")
KESTRUNE_WIRE_RECORD(WikiRevision, kWikiRevisionFields, "WikiRevision");

// subject, predicate and value are unmarked, so a claim shows all three even when one is empty.
// qualifiers is left out when empty; code that compares claims by their payload text gets the same
// text for two claims that both have none.
constexpr auto kClaimFields = json::Fields(
    json::Field{"id", &Claim::id},
    json::Field{"pageId", &Claim::page_id},
    json::Field{"subject", &Claim::subject},
    json::Field{"predicate", &Claim::predicate},
    json::Field{"value", &Claim::value},
    json::Field{"qualifiers", &Claim::qualifiers, json::Omit::kEmpty},
    json::Field{"projectIds", &Claim::project_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &Claim::source_ids, json::Omit::kEmpty},
    json::Field{"evidenceIds", &Claim::evidence_ids, json::Omit::kEmpty},
    json::Field{"speakerRoles", &Claim::speaker_roles, json::Omit::kEmpty},
    json::Field{"derivationId", &Claim::derivation_id, json::Omit::kEmpty},
    json::Field{"assertionState", &Claim::assertion_state},
    json::Field{"supportState", &Claim::support_state},
    json::Field{"conflictState", &Claim::conflict_state},
    json::Field{"validityState", &Claim::validity_state},
    json::Field{"lifecycleState", &Claim::lifecycle_state},
    json::Field{"supersededBy", &Claim::superseded_by, json::Omit::kEmpty},
    json::Field{"validFrom", &Claim::valid_from, json::Omit::kAbsent},
    json::Field{"validTo", &Claim::valid_to, json::Omit::kAbsent},
    json::Field{"createdAt", &Claim::created_at},
    json::Field{"updatedAt", &Claim::updated_at});
// The state entries, supersededBy and the validity range repeat those of KnowledgeItem with the
// same keys and marks. Nothing ties the tables together, so a new state or another mark has to be
// made in each of them by hand. Claim has no wire registration, unlike WikiPage, so the table
// shapes only its JSON.
KESTRUNE_JSON_RECORD(Claim, kClaimFields, "Claim")

constexpr auto kEntityFields = json::Fields(
    json::Field{"id", &Entity::id},
    json::Field{"canonicalName", &Entity::canonical_name},
    json::Field{"aliases", &Entity::aliases, json::Omit::kEmpty},
    json::Field{"kind", &Entity::kind},
    json::Field{"description", &Entity::description, json::Omit::kEmpty},
    json::Field{"sourceIds", &Entity::source_ids, json::Omit::kEmpty},
    json::Field{"createdAt", &Entity::created_at},
    json::Field{"updatedAt", &Entity::updated_at});
// Only aliases, description and sourceIds can be missing. An entity has none of the five state
// entries that claims, items and pages carry, so code that filters by lifecycle has nothing to
// read from this record.
KESTRUNE_JSON_RECORD(Entity, kEntityFields, "Entity")

constexpr auto kRelationFields = json::Fields(
    json::Field{"id", &Relation::id},
    json::Field{"fromId", &Relation::from_id},
    json::Field{"type", &Relation::type},
    json::Field{"toId", &Relation::to_id},
    json::Field{"evidenceIds", &Relation::evidence_ids, json::Omit::kEmpty},
    json::Field{"confidence", &Relation::confidence},
    json::Field{"state", &Relation::state},
    json::Field{"createdAt", &Relation::created_at});
// confidence carries no mark, so a confidence of 0 is written as a number and differs from a
// payload that lacks the key. The table has createdAt but no updatedAt, so a relation whose state
// was changed later does not record in its payload when that happened.
KESTRUNE_JSON_RECORD(Relation, kRelationFields, "Relation")

constexpr auto kDerivationRunFields = json::Fields(
    json::Field{"id", &DerivationRun::id},
    json::Field{"inputSnapshotIds", &DerivationRun::input_snapshot_ids},
    json::Field{"evidenceIds", &DerivationRun::evidence_ids},
    json::Field{"processor", &DerivationRun::processor},
    json::Field{"processorVersion", &DerivationRun::processor_version},
    json::Field{"provider", &DerivationRun::provider, json::Omit::kEmpty},
    json::Field{"model", &DerivationRun::model, json::Omit::kEmpty},
    json::Field{"promptTemplateHash", &DerivationRun::prompt_template_hash, json::Omit::kEmpty},
    json::Field{"parameters", &DerivationRun::parameters, json::Omit::kEmpty},
    json::Field{"outputIds", &DerivationRun::output_ids},
    json::Field{"outputHash", &DerivationRun::output_hash},
    json::Field{"replayLevel", &DerivationRun::replay_level},
    json::Field{"startedAt", &DerivationRun::started_at},
    json::Field{"finishedAt", &DerivationRun::finished_at},
    json::Field{"error", &DerivationRun::error, json::Omit::kEmpty});
// The three id lists inputSnapshotIds, evidenceIds and outputIds are unmarked, so a run without
// outputs carries an empty list where many other tables would drop the key. provider, model and
// promptTemplateHash may be missing, as for a run in which no model took part. finishedAt is
// unmarked too, unlike the one of KnowledgeCompilationRun, so its presence does not tell that a
// run has ended. A failure shows in error, whose key is there only when the text is not empty.
KESTRUNE_JSON_RECORD(DerivationRun, kDerivationRunFields, "DerivationRun")

constexpr auto kClaimConflictFields = json::Fields(
    json::Field{"id", &ClaimConflict::id},
    json::Field{"claimIds", &ClaimConflict::claim_ids},
    json::Field{"evidenceIds", &ClaimConflict::evidence_ids},
    json::Field{"reason", &ClaimConflict::reason},
    json::Field{"scopeKey", &ClaimConflict::scope_key, json::Omit::kEmpty},
    json::Field{"validFrom", &ClaimConflict::valid_from, json::Omit::kAbsent},
    json::Field{"validTo", &ClaimConflict::valid_to, json::Omit::kAbsent},
    json::Field{"state", &ClaimConflict::state},
    json::Field{"resolution", &ClaimConflict::resolution, json::Omit::kEmpty},
    json::Field{"resolvedAt", &ClaimConflict::resolved_at, json::Omit::kAbsent},
    json::Field{"createdAt", &ClaimConflict::created_at},
    json::Field{"updatedAt", &ClaimConflict::updated_at});
// resolution and resolvedAt are left out separately, one when its text is empty and the other when
// it has no value, and state is written regardless. The table does not keep the three in step:
// whoever resolves a conflict must set them together, or the payload will show a state without its
// time or its text.
KESTRUNE_JSON_RECORD(ClaimConflict, kClaimConflictFields, "ClaimConflict")

constexpr auto kAliasRuleFields = json::Fields(
    json::Field{"id", &AliasRule::id},
    json::Field{"canonical", &AliasRule::canonical},
    json::Field{"aliases", &AliasRule::aliases},
    json::Field{"active", &AliasRule::active},
    json::Field{"createdBy", &AliasRule::created_by},
    json::Field{"createdAt", &AliasRule::created_at},
    json::Field{"updatedAt", &AliasRule::updated_at});
// No entry is marked, so a rule that is switched off has active written as false. An aliases list
// that is empty is written as well. As with WikiPage, the stored form and the wire form share this
// table and change together.
KESTRUNE_JSON_RECORD(AliasRule, kAliasRuleFields, "AliasRule")
KESTRUNE_WIRE_RECORD(AliasRule, kAliasRuleFields, "AliasRule");

// autoCreate and reviewOnChange are plain flags without a mark, so each rule states both, also
// when they are false. A reader need not know a default for either of them.
constexpr auto kWikiPageRuleFields = json::Fields(
    json::Field{"kind", &WikiPageRule::kind},
    json::Field{"label", &WikiPageRule::label},
    json::Field{"purpose", &WikiPageRule::purpose},
    json::Field{"requiredSections", &WikiPageRule::required_sections},
    json::Field{"autoCreate", &WikiPageRule::auto_create},
    json::Field{"reviewOnChange", &WikiPageRule::review_on_change});
// WikiPageRule has no payload functions of its own; it is registered so that it can be written as
// a part of something larger. A change in this table therefore alters the payloads of the records
// that contain such rules, even though their own tables look untouched.
KESTRUNE_JSON_RECORD(WikiPageRule, kWikiPageRuleFields, "WikiPageRule")

constexpr auto kKnowledgeLintRuleFields = json::Fields(
    json::Field{"id", &KnowledgeLintRule::id},
    json::Field{"severity", &KnowledgeLintRule::severity},
    json::Field{"description", &KnowledgeLintRule::description});
// severity is written as the member holds it, and WikiLintFinding has an entry of the same key.
// The two are separate values: changing a rule later does not alter findings that were stored
// before.
KESTRUNE_JSON_RECORD(KnowledgeLintRule, kKnowledgeLintRuleFields, "KnowledgeLintRule")

constexpr auto kKnowledgeSchemaFields = json::Fields(
    json::Field{"id", &KnowledgeSchema::id},
    json::Field{"version", &KnowledgeSchema::version},
    json::Field{"name", &KnowledgeSchema::name},
    json::Field{"description", &KnowledgeSchema::description},
    json::Field{"pageRules", &KnowledgeSchema::page_rules},
    json::Field{"allowedRelations", &KnowledgeSchema::allowed_relations},
    json::Field{"namingPolicy", &KnowledgeSchema::naming_policy},
    json::Field{"mergePolicy", &KnowledgeSchema::merge_policy},
    json::Field{"evidencePolicy", &KnowledgeSchema::evidence_policy},
    json::Field{"conflictPolicy", &KnowledgeSchema::conflict_policy},
    json::Field{"humanReviewPolicy", &KnowledgeSchema::human_review_policy},
    json::Field{"lintRules", &KnowledgeSchema::lint_rules},
    json::Field{"promptTemplateHash", &KnowledgeSchema::prompt_template_hash},
    json::Field{"lifecycleState", &KnowledgeSchema::lifecycle_state},
    json::Field{"createdAt", &KnowledgeSchema::created_at},
    json::Field{"updatedAt", &KnowledgeSchema::updated_at});
// This is one of the tables without any omit mark. A schema without rules still has pageRules and
// lintRules with empty lists, and an unset policy shows as an empty value, so the whole shape can
// be read off any stored schema. Keep it that way when adding entries, or readers that count on
// full keys must change too.
KESTRUNE_JSON_RECORD(KnowledgeSchema, kKnowledgeSchemaFields, "KnowledgeSchema")

constexpr auto kKnowledgeEventFields = json::Fields(
    json::Field{"id", &KnowledgeEvent::id},
    json::Field{"kind", &KnowledgeEvent::kind},
    json::Field{"summary", &KnowledgeEvent::summary},
    json::Field{"objectIds", &KnowledgeEvent::object_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &KnowledgeEvent::source_ids, json::Omit::kEmpty},
    json::Field{"schemaId", &KnowledgeEvent::schema_id, json::Omit::kEmpty},
    json::Field{"derivationId", &KnowledgeEvent::derivation_id, json::Omit::kEmpty},
    json::Field{"receiptId", &KnowledgeEvent::receipt_id, json::Omit::kEmpty},
    json::Field{"createdAt", &KnowledgeEvent::created_at});
// Only id, kind, summary and createdAt are sure to be present. The other entries are references
// that depend on the kind of event, so a reader should treat a missing schemaId, derivationId or
// receiptId as no reference and not as an error.
KESTRUNE_JSON_RECORD(KnowledgeEvent, kKnowledgeEventFields, "KnowledgeEvent")

constexpr auto kWikiLintFindingFields = json::Fields(
    json::Field{"id", &WikiLintFinding::id},
    json::Field{"ruleId", &WikiLintFinding::rule_id},
    json::Field{"severity", &WikiLintFinding::severity},
    json::Field{"objectId", &WikiLintFinding::object_id, json::Omit::kEmpty},
    json::Field{"relatedIds", &WikiLintFinding::related_ids, json::Omit::kEmpty},
    json::Field{"title", &WikiLintFinding::title},
    json::Field{"explanation", &WikiLintFinding::explanation},
    json::Field{"action", &WikiLintFinding::action, json::Omit::kEmpty});
// objectId and relatedIds may be missing, since a finding can concern no single object. The
// finding is registered for the wire separately from its report, under its own name, so it can
// also be sent alone; for storage it has no payload functions and goes inside the report's
// findings.
KESTRUNE_JSON_RECORD(WikiLintFinding, kWikiLintFindingFields, "WikiLintFinding")
KESTRUNE_WIRE_RECORD(WikiLintFinding, kWikiLintFindingFields, "WikiLintFinding");

// The counters are numbers of their own and are not derived from findings when the report is
// written. Code that adds or removes a finding must also adjust errors, warnings or information,
// because nothing here compares them.
constexpr auto kWikiLintReportFields = json::Fields(
    json::Field{"id", &WikiLintReport::id},
    json::Field{"schemaId", &WikiLintReport::schema_id},
    json::Field{"inputHash", &WikiLintReport::input_hash},
    json::Field{"healthScore", &WikiLintReport::health_score},
    json::Field{"status", &WikiLintReport::status},
    json::Field{"pagesScanned", &WikiLintReport::pages_scanned},
    json::Field{"claimsScanned", &WikiLintReport::claims_scanned},
    json::Field{"sourcesScanned", &WikiLintReport::sources_scanned},
    json::Field{"errors", &WikiLintReport::errors},
    json::Field{"warnings", &WikiLintReport::warnings},
    json::Field{"information", &WikiLintReport::information},
    json::Field{"findings", &WikiLintReport::findings, json::Omit::kEmpty},
    json::Field{"createdAt", &WikiLintReport::created_at});
// The counters are unmarked but findings is dropped when empty. A report that scanned 5 pages and
// found nothing thus has pagesScanned 5 and errors 0, warnings 0 and information 0, but no
// findings key. A reader must take the missing key as an empty list, not as a report cut short.
KESTRUNE_JSON_RECORD(WikiLintReport, kWikiLintReportFields, "WikiLintReport")
KESTRUNE_WIRE_RECORD(WikiLintReport, kWikiLintReportFields, "WikiLintReport");

// The record holds three kinds of data side by side: the definition (query, include, exclude and
// the pinned ids), the last result (the materialized ids) and the progress of an evaluation (the
// entries beginning with evaluation). All of it is one payload, so storing a step of progress
// rewrites the definition and the whole result too, and a writer holding an old copy would put
// back old values of all three.
constexpr auto kKnowledgeSetFields = json::Fields(
    json::Field{"id", &KnowledgeSet::id},
    json::Field{"name", &KnowledgeSet::name},
    json::Field{"projectId", &KnowledgeSet::project_id, json::Omit::kEmpty},
    json::Field{"retrievalScope", &KnowledgeSet::retrieval_scope, json::Omit::kEmpty},
    json::Field{"query", &KnowledgeSet::query},
    json::Field{"include", &KnowledgeSet::include, json::Omit::kEmpty},
    json::Field{"exclude", &KnowledgeSet::exclude, json::Omit::kEmpty},
    json::Field{"pinnedItemIds", &KnowledgeSet::pinned_item_ids, json::Omit::kEmpty},
    json::Field{"pinnedPageIds", &KnowledgeSet::pinned_page_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &KnowledgeSet::source_ids, json::Omit::kEmpty},
    json::Field{"materializedObjectIds", &KnowledgeSet::materialized_object_ids, json::Omit::kEmpty},
    json::Field{"materializedClaimIds", &KnowledgeSet::materialized_claim_ids, json::Omit::kEmpty},
    json::Field{"materializedEvidenceIds", &KnowledgeSet::materialized_evidence_ids, json::Omit::kEmpty},
    json::Field{"lastEvaluatedSequence", &KnowledgeSet::last_evaluated_sequence, json::Omit::kZero},
    json::Field{"lastEvaluatedAt", &KnowledgeSet::last_evaluated_at},
    json::Field{"evaluationState", &KnowledgeSet::evaluation_state, json::Omit::kEmpty},
    json::Field{"evaluationCursor", &KnowledgeSet::evaluation_cursor, json::Omit::kEmpty},
    json::Field{"evaluationQueryIndex", &KnowledgeSet::evaluation_query_index, json::Omit::kZero},
    json::Field{"evaluationMatched", &KnowledgeSet::evaluation_matched, json::Omit::kZero},
    json::Field{"evaluationSourceCount", &KnowledgeSet::evaluation_source_count, json::Omit::kZero},
    json::Field{"evaluationCoverage", &KnowledgeSet::evaluation_coverage, json::Omit::kZero},
    json::Field{"evaluationError", &KnowledgeSet::evaluation_error, json::Omit::kEmpty},
    json::Field{"evaluationWatermark", &KnowledgeSet::evaluation_watermark, json::Omit::kZero},
    json::Field{"evaluationGeneration", &KnowledgeSet::evaluation_generation, json::Omit::kZero},
    json::Field{"cancelRequested", &KnowledgeSet::cancel_requested, json::Omit::kZero},
    json::Field{"continuousSync", &KnowledgeSet::continuous_sync},
    json::Field{"createdAt", &KnowledgeSet::created_at},
    json::Field{"updatedAt", &KnowledgeSet::updated_at});
// The numeric progress entries are dropped at 0, so a set that is not being evaluated stays short;
// the price is that a query index of 0 and no index look alike. cancelRequested is dropped when
// false, so its key appears only while a cancellation is asked for. continuousSync, in contrast,
// is written in both cases. lastEvaluatedAt is unmarked although lastEvaluatedSequence is dropped
// at 0, so the sequence is the better sign of whether an evaluation has taken place.
KESTRUNE_JSON_RECORD(KnowledgeSet, kKnowledgeSetFields, "KnowledgeSet")
KESTRUNE_WIRE_RECORD(KnowledgeSet, kKnowledgeSetFields, "KnowledgeSet");

// proposedType and proposedObject belong together: the first is needed to know how to read the
// second. Both are unmarked, and nothing here checks that they fit, so they have to be set in the
// same step.
constexpr auto kCandidateFields = json::Fields(
    json::Field{"id", &Candidate::id},
    json::Field{"workflow", &Candidate::workflow, json::Omit::kEmpty},
    json::Field{"proposedType", &Candidate::proposed_type},
    json::Field{"proposedObject", &Candidate::proposed_object},
    json::Field{"evidenceIds", &Candidate::evidence_ids},
    json::Field{"risk", &Candidate::risk},
    json::Field{"reason", &Candidate::reason},
    json::Field{"createdAt", &Candidate::created_at},
    json::Field{"resolvedAt", &Candidate::resolved_at, json::Omit::kAbsent},
    json::Field{"resolution", &Candidate::resolution, json::Omit::kEmpty});
// An open candidate has neither resolvedAt nor resolution, while a resolved one should have both.
// They carry different marks because one is an optional time and the other a text: an empty
// resolution vanishes even when resolvedAt is set, so the time is the surer sign.
KESTRUNE_JSON_RECORD(Candidate, kCandidateFields, "Candidate")

constexpr auto kReceiptEntryFields = json::Fields(
    json::Field{"objectId", &ReceiptEntry::object_id},
    json::Field{"stage", &ReceiptEntry::stage},
    json::Field{"title", &ReceiptEntry::title, json::Omit::kEmpty},
    json::Field{"content", &ReceiptEntry::content, json::Omit::kEmpty},
    json::Field{"contentHash", &ReceiptEntry::content_hash, json::Omit::kEmpty},
    json::Field{"sourceId", &ReceiptEntry::source_id, json::Omit::kEmpty},
    json::Field{"sourceIds", &ReceiptEntry::source_ids, json::Omit::kEmpty},
    json::Field{"evidenceId", &ReceiptEntry::evidence_id, json::Omit::kEmpty},
    json::Field{"evidenceIds", &ReceiptEntry::evidence_ids, json::Omit::kEmpty},
    json::Field{"speakerRoles", &ReceiptEntry::speaker_roles, json::Omit::kEmpty},
    json::Field{"reason", &ReceiptEntry::reason, json::Omit::kEmpty});
// There are singular and plural keys for sources and evidence: sourceId beside sourceIds and
// evidenceId beside evidenceIds. Each is dropped on its own when empty, and the table does not
// copy one into the other, so a reader that wants all references must look at both forms. Only
// objectId and stage are sure to be present.
KESTRUNE_JSON_RECORD(ReceiptEntry, kReceiptEntryFields, "ReceiptEntry")

constexpr auto kContextReceiptFields = json::Fields(
    json::Field{"id", &ContextReceipt::id},
    json::Field{"knowledgeSetId", &ContextReceipt::knowledge_set_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetIds", &ContextReceipt::knowledge_set_ids, json::Omit::kEmpty},
    json::Field{"projectId", &ContextReceipt::project_id, json::Omit::kEmpty},
    json::Field{"retrievalScope", &ContextReceipt::retrieval_scope, json::Omit::kEmpty},
    json::Field{"trustedOrigin", &ContextReceipt::trusted_origin, json::Omit::kEmpty},
    json::Field{"sessionPath", &ContextReceipt::session_path, json::Omit::kEmpty},
    json::Field{"query", &ContextReceipt::query},
    json::Field{"commitSequence", &ContextReceipt::commit_sequence},
    json::Field{"preparedDisplayHash", &ContextReceipt::prepared_display_hash, json::Omit::kEmpty},
    json::Field{"preparedInputHash", &ContextReceipt::prepared_input_hash, json::Omit::kEmpty},
    json::Field{"policyDecisionId", &ContextReceipt::policy_decision_id, json::Omit::kEmpty},
    json::Field{"dispatchDecisionId", &ContextReceipt::dispatch_decision_id, json::Omit::kEmpty},
    json::Field{"provider", &ContextReceipt::provider, json::Omit::kEmpty},
    json::Field{"model", &ContextReceipt::model, json::Omit::kEmpty},
    json::Field{"purpose", &ContextReceipt::purpose, json::Omit::kEmpty},
    json::Field{"requestId", &ContextReceipt::request_id, json::Omit::kEmpty},
    json::Field{"entries", &ContextReceipt::entries},
    json::Field{"createdAt", &ContextReceipt::created_at});
// The two registrations differ in name: the wire form is called KnowledgeContextReceipt, while the
// JSON registration and DecodePayload use ContextReceipt. Searching for one name does not find the
// other, and a change of the wire name concerns whoever reads that form. entries is unmarked, so a
// receipt for a context that took in nothing still shows an empty list. As in ReceiptEntry,
// knowledgeSetId and knowledgeSetIds are separate keys.
KESTRUNE_JSON_RECORD(ContextReceipt, kContextReceiptFields, "ContextReceipt")
KESTRUNE_WIRE_RECORD(ContextReceipt, kContextReceiptFields, "KnowledgeContextReceipt");

// operations, grantedBy and epoch have no mark, but the limits of a grant do: empty sourceIds,
// projectIds, provider, model or purpose leave no key. The payload therefore does not distinguish
// a limit that was left open from one that was cleared, and the code that evaluates grants must
// give both the same meaning.
constexpr auto kPolicyGrantFields = json::Fields(
    json::Field{"id", &PolicyGrant::id},
    json::Field{"sourceIds", &PolicyGrant::source_ids, json::Omit::kEmpty},
    json::Field{"projectIds", &PolicyGrant::project_ids, json::Omit::kEmpty},
    json::Field{"operations", &PolicyGrant::operations},
    json::Field{"provider", &PolicyGrant::provider, json::Omit::kEmpty},
    json::Field{"model", &PolicyGrant::model, json::Omit::kEmpty},
    json::Field{"purpose", &PolicyGrant::purpose, json::Omit::kEmpty},
    json::Field{"grantedBy", &PolicyGrant::granted_by},
    json::Field{"grantedAt", &PolicyGrant::granted_at},
    json::Field{"expiresAt", &PolicyGrant::expires_at, json::Omit::kAbsent},
    json::Field{"revokedAt", &PolicyGrant::revoked_at, json::Omit::kAbsent},
    json::Field{"epoch", &PolicyGrant::epoch});
// expiresAt and revokedAt are marked kAbsent, so a grant without an end has no key instead of a
// zero time, which a comparison with the present would take for long past. Both can be present in
// one grant; the table gives neither precedence.
KESTRUNE_JSON_RECORD(PolicyGrant, kPolicyGrantFields, "PolicyGrant")

constexpr auto kPolicyDecisionFields = json::Fields(
    json::Field{"id", &PolicyDecision::id},
    json::Field{"grantIds", &PolicyDecision::grant_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &PolicyDecision::source_ids, json::Omit::kEmpty},
    json::Field{"evidenceIds", &PolicyDecision::evidence_ids, json::Omit::kEmpty},
    json::Field{"knowledgeSetIds", &PolicyDecision::knowledge_set_ids, json::Omit::kEmpty},
    json::Field{"projectId", &PolicyDecision::project_id, json::Omit::kEmpty},
    json::Field{"operation", &PolicyDecision::operation},
    json::Field{"provider", &PolicyDecision::provider, json::Omit::kEmpty},
    json::Field{"model", &PolicyDecision::model, json::Omit::kEmpty},
    json::Field{"purpose", &PolicyDecision::purpose, json::Omit::kEmpty},
    json::Field{"manifestHash", &PolicyDecision::manifest_hash, json::Omit::kEmpty},
    json::Field{"allowed", &PolicyDecision::allowed},
    json::Field{"reason", &PolicyDecision::reason},
    json::Field{"epoch", &PolicyDecision::epoch},
    json::Field{"decidedAt", &PolicyDecision::decided_at});
// allowed has no mark. Had it been kZero, a refusal would be stored as a missing key and could not
// be told from an incomplete payload. reason and epoch are unmarked for refusals and permissions
// alike. The grants are referred to by grantIds only, so the payload does not hold what those
// grants allowed at the time; the decision's own operation, provider, model and purpose record
// that.
KESTRUNE_JSON_RECORD(PolicyDecision, kPolicyDecisionFields, "PolicyDecision")

constexpr auto kDeletionJobFields = json::Fields(
    json::Field{"id", &DeletionJob::id},
    json::Field{"objectIds", &DeletionJob::object_ids},
    json::Field{"managedAssetIds", &DeletionJob::managed_asset_ids, json::Omit::kEmpty},
    json::Field{"barrierSequence", &DeletionJob::barrier_sequence},
    json::Field{"phase", &DeletionJob::phase},
    json::Field{"verification", &DeletionJob::verification, json::Omit::kEmpty},
    json::Field{"error", &DeletionJob::error, json::Omit::kEmpty},
    json::Field{"createdAt", &DeletionJob::created_at},
    json::Field{"updatedAt", &DeletionJob::updated_at});
// objectIds is written even when empty, managedAssetIds only when there are some. phase and
// barrierSequence are unmarked, so a job that is picked up again finds its position in the payload
// also when the sequence is 0. error goes away when empty, and its absence says nothing about
// whether the job is done; phase does.
KESTRUNE_JSON_RECORD(DeletionJob, kDeletionJobFields, "DeletionJob")
KESTRUNE_WIRE_RECORD(DeletionJob, kDeletionJobFields, "DeletionJob");

// verified is written in both cases while retryCount is dropped at 0. An entry that has never been
// retried thus has verified false and no retryCount, and gets the second key with its first retry.
constexpr auto kMigrationJournalFields = json::Fields(
    json::Field{"id", &MigrationJournal::id},
    json::Field{"legacyRef", &MigrationJournal::legacy_ref},
    json::Field{"legacyHash", &MigrationJournal::legacy_hash},
    json::Field{"targetIds", &MigrationJournal::target_ids, json::Omit::kEmpty},
    json::Field{"operationId", &MigrationJournal::operation_id},
    json::Field{"phase", &MigrationJournal::phase},
    json::Field{"verified", &MigrationJournal::verified},
    json::Field{"retryCount", &MigrationJournal::retry_count, json::Omit::kZero},
    json::Field{"error", &MigrationJournal::error, json::Omit::kEmpty},
    json::Field{"updatedAt", &MigrationJournal::updated_at});
// legacyRef and legacyHash are both kept, so that the old object can be found again and its
// content compared. targetIds is missing until there are targets. The record has updatedAt but no
// createdAt, so the time of its start cannot be read from the payload once it has been updated.
KESTRUNE_JSON_RECORD(MigrationJournal, kMigrationJournalFields, "MigrationJournal")
KESTRUNE_WIRE_RECORD(MigrationJournal, kMigrationJournalFields, "MigrationJournal");

// The record carries nonce, ciphertext, algorithm and plaintextHash, and there is no entry for the
// plain text. A field added for convenience, such as a preview of the text, would put readable
// content into stored payloads. nonce and algorithm must stay with the ciphertext they were used
// for; if one is replaced alone, the content can no longer be opened.
constexpr auto kAIRawAuditFields = json::Fields(
    json::Field{"id", &AIRawAudit::id},
    json::Field{"inputPolicyDecisionId", &AIRawAudit::input_policy_decision_id},
    json::Field{"runId", &AIRawAudit::run_id, json::Omit::kEmpty},
    json::Field{"attempt", &AIRawAudit::attempt, json::Omit::kZero},
    json::Field{"validationCode", &AIRawAudit::validation_code, json::Omit::kEmpty},
    json::Field{"provider", &AIRawAudit::provider},
    json::Field{"model", &AIRawAudit::model},
    json::Field{"nonce", &AIRawAudit::nonce},
    json::Field{"ciphertext", &AIRawAudit::ciphertext},
    json::Field{"plaintextHash", &AIRawAudit::plaintext_hash},
    json::Field{"algorithm", &AIRawAudit::algorithm},
    json::Field{"createdAt", &AIRawAudit::created_at});
// attempt is dropped at 0, so a first attempt counted as 0 looks the same as no count. Unlike its
// neighbour MigrationJournal, this record is registered for JSON only and has no wire form.
KESTRUNE_JSON_RECORD(AIRawAudit, kAIRawAuditFields, "AIRawAudit")

constexpr auto kCompilationSourceInputFields = json::Fields(
    json::Field{"sourceId", &CompilationSourceInput::source_id},
    json::Field{"snapshotId", &CompilationSourceInput::snapshot_id},
    json::Field{"evidenceIds", &CompilationSourceInput::evidence_ids},
    json::Field{"mode", &CompilationSourceInput::mode},
    json::Field{"unitIndex", &CompilationSourceInput::unit_index},
    json::Field{"unitCount", &CompilationSourceInput::unit_count},
    json::Field{"page", &CompilationSourceInput::page, json::Omit::kZero},
    json::Field{"structurePath", &CompilationSourceInput::structure_path, json::Omit::kEmpty},
    json::Field{"contentHash", &CompilationSourceInput::content_hash},
    json::Field{"assetId", &CompilationSourceInput::asset_id, json::Omit::kEmpty},
    json::Field{"mediaType", &CompilationSourceInput::media_type, json::Omit::kEmpty},
    json::Field{"byteSize", &CompilationSourceInput::byte_size, json::Omit::kZero},
    json::Field{"tokenEstimate", &CompilationSourceInput::token_estimate});
// unitIndex is unmarked because 0 is the first unit: a source with a single unit has unitIndex 0
// and unitCount 1, and both are needed. page is dropped at 0, as in EvidenceSpan. assetId,
// mediaType and byteSize are optional one by one, so an input made from text alone has none of
// them; a byteSize of 0 cannot be told from a missing one.
KESTRUNE_JSON_RECORD(CompilationSourceInput, kCompilationSourceInputFields, "CompilationSourceInput")

constexpr auto kCompilationCursorFields = json::Fields(
    json::Field{"manifestHash", &CompilationCursor::manifest_hash},
    json::Field{"sourceWatermark", &CompilationCursor::source_watermark},
    json::Field{"nextInputIndex", &CompilationCursor::next_input_index},
    json::Field{"processedTokens", &CompilationCursor::processed_tokens},
    json::Field{"expiresAt", &CompilationCursor::expires_at},
    json::Field{"cursorHash", &CompilationCursor::cursor_hash});
// All six entries are unmarked, so a cursor at the very start still shows nextInputIndex 0 and
// processedTokens 0. If an entry is added or marked here, code that computes cursorHash over the
// cursor's text would get another value for old cursors. The wire name is
// KnowledgeCompilationCursor, the JSON name CompilationCursor.
KESTRUNE_JSON_RECORD(CompilationCursor, kCompilationCursorFields, "CompilationCursor")
KESTRUNE_WIRE_RECORD(CompilationCursor, kCompilationCursorFields, "KnowledgeCompilationCursor");

// sourceIds is written even when empty, but inputs is not. manifestHash and sourceWatermark occur
// in the run and again in CompilationCursor; they are separate copies, and code that continues
// from a cursor has to compare them itself.
constexpr auto kKnowledgeCompilationRunFields = json::Fields(
    json::Field{"id", &KnowledgeCompilationRun::id},
    json::Field{"manifestHash", &KnowledgeCompilationRun::manifest_hash},
    json::Field{"sourceWatermark", &KnowledgeCompilationRun::source_watermark},
    json::Field{"provider", &KnowledgeCompilationRun::provider},
    json::Field{"model", &KnowledgeCompilationRun::model},
    json::Field{"modelRef", &KnowledgeCompilationRun::model_ref},
    json::Field{"sourceIds", &KnowledgeCompilationRun::source_ids},
    json::Field{"inputs", &KnowledgeCompilationRun::inputs, json::Omit::kEmpty},
    json::Field{"inputStart", &KnowledgeCompilationRun::input_start},
    json::Field{"inputEnd", &KnowledgeCompilationRun::input_end},
    json::Field{"inputTotal", &KnowledgeCompilationRun::input_total},
    json::Field{"state", &KnowledgeCompilationRun::state},
    json::Field{"knowledgeChanged", &KnowledgeCompilationRun::knowledge_changed},
    json::Field{"outputIds", &KnowledgeCompilationRun::output_ids, json::Omit::kEmpty},
    json::Field{"errorCode", &KnowledgeCompilationRun::error_code, json::Omit::kEmpty},
    json::Field{"cursor", &KnowledgeCompilationRun::cursor, json::Omit::kAbsent},
    json::Field{"createdAt", &KnowledgeCompilationRun::created_at},
    json::Field{"updatedAt", &KnowledgeCompilationRun::updated_at},
    json::Field{"finishedAt", &KnowledgeCompilationRun::finished_at, json::Omit::kAbsent});
// inputStart, inputEnd and inputTotal are unmarked since 0 is a normal start: the first part of 30
// inputs, 10 at a time, has 0, 10 and 30. cursor is marked kAbsent, so a run with nothing to
// continue has no key, not a cursor full of zeros that would read as starting over. finishedAt is
// marked the same way and is missing until the run has an end time.
KESTRUNE_JSON_RECORD(KnowledgeCompilationRun, kKnowledgeCompilationRunFields, "KnowledgeCompilationRun")

constexpr auto kKnowledgeCompilationReceiptFields = json::Fields(
    json::Field{"id", &KnowledgeCompilationReceipt::id},
    json::Field{"runId", &KnowledgeCompilationReceipt::run_id},
    json::Field{"operationId", &KnowledgeCompilationReceipt::operation_id},
    json::Field{"changeSetHash", &KnowledgeCompilationReceipt::change_set_hash},
    json::Field{"status", &KnowledgeCompilationReceipt::status},
    json::Field{"pagesCreated", &KnowledgeCompilationReceipt::pages_created},
    json::Field{"pagesUpdated", &KnowledgeCompilationReceipt::pages_updated},
    json::Field{"pagesUnchanged", &KnowledgeCompilationReceipt::pages_unchanged},
    json::Field{"pagesSkipped", &KnowledgeCompilationReceipt::pages_skipped},
    json::Field{"claimsCommitted", &KnowledgeCompilationReceipt::claims_committed},
    json::Field{"relationsCommitted", &KnowledgeCompilationReceipt::relations_committed},
    json::Field{"pageIds", &KnowledgeCompilationReceipt::page_ids, json::Omit::kEmpty},
    json::Field{"conflictIds", &KnowledgeCompilationReceipt::conflict_ids, json::Omit::kEmpty},
    json::Field{"candidateIds", &KnowledgeCompilationReceipt::candidate_ids, json::Omit::kEmpty},
    json::Field{"sourceIds", &KnowledgeCompilationReceipt::source_ids},
    json::Field{"processedUnits", &KnowledgeCompilationReceipt::processed_units},
    json::Field{"totalUnits", &KnowledgeCompilationReceipt::total_units},
    json::Field{"failedUnits", &KnowledgeCompilationReceipt::failed_units, json::Omit::kEmpty},
    json::Field{"provider", &KnowledgeCompilationReceipt::provider},
    json::Field{"model", &KnowledgeCompilationReceipt::model},
    json::Field{"inputPolicyDecisionId", &KnowledgeCompilationReceipt::input_policy_decision_id, json::Omit::kEmpty},
    json::Field{"outputPolicyDecisionId", &KnowledgeCompilationReceipt::output_policy_decision_id, json::Omit::kEmpty},
    json::Field{"committedSequence", &KnowledgeCompilationReceipt::committed_sequence},
    json::Field{"committedAt", &KnowledgeCompilationReceipt::committed_at},
    json::Field{"duplicate", &KnowledgeCompilationReceipt::duplicate});
// The counters are written at 0, so a run that changed nothing says so in figures, while the empty
// lists of pageIds, conflictIds and candidateIds are dropped. pagesCreated and its neighbours are
// not worked out from pageIds; the two have to be filled to agree. duplicate is unmarked, so an
// ordinary receipt carries it as false.
KESTRUNE_JSON_RECORD(KnowledgeCompilationReceipt, kKnowledgeCompilationReceiptFields, "KnowledgeCompilationReceipt")
KESTRUNE_WIRE_RECORD(KnowledgeCompilationReceipt, kKnowledgeCompilationReceiptFields, "KnowledgeCompilationReceipt");

// previous holds what a rollback needs to restore, and it is dropped when empty. The table does
// not connect it with created, so whoever fills the record must make sure that an object which
// existed before does have its previous content, or there is nothing to go back to.
constexpr auto kCompilationRollbackObjectFields = json::Fields(
    json::Field{"type", &CompilationRollbackObject::type},
    json::Field{"id", &CompilationRollbackObject::id},
    json::Field{"created", &CompilationRollbackObject::created},
    json::Field{"appliedHash", &CompilationRollbackObject::applied_hash},
    json::Field{"previous", &CompilationRollbackObject::previous, json::Omit::kEmpty});
// appliedHash is unmarked, so it is present for each object, created or changed. It allows a
// rollback to see whether an object still has the content that the compilation gave it.
KESTRUNE_JSON_RECORD(CompilationRollbackObject, kCompilationRollbackObjectFields, "CompilationRollbackObject")

constexpr auto kCompilationRollbackFields = json::Fields(
    json::Field{"id", &CompilationRollback::id},
    json::Field{"runId", &CompilationRollback::run_id},
    json::Field{"receiptId", &CompilationRollback::receipt_id},
    json::Field{"compilationOperationId", &CompilationRollback::compilation_operation_id},
    json::Field{"objects", &CompilationRollback::objects},
    json::Field{"createdAt", &CompilationRollback::created_at},
    json::Field{"rolledBackAt", &CompilationRollback::rolled_back_at, json::Omit::kAbsent},
    json::Field{"rollbackOperationId", &CompilationRollback::rollback_operation_id, json::Omit::kEmpty});
// rolledBackAt and rollbackOperationId are missing until a rollback is recorded, and both should
// be set in the same write. compilationOperationId names the operation that made the changes and
// rollbackOperationId the one that undid them; the similar names are easily mixed up.
KESTRUNE_JSON_RECORD(CompilationRollback, kCompilationRollbackFields, "CompilationRollback")

namespace {

// A payload is kept for as long as its object is on its way to the store (a commit's
// mutations, an import's values), beside every other payload of the same import. The
// encoder makes room for the worst case of escaping, up to six times a text, and keeps
// what it made; the room left over is given back, so that what is kept is its bytes.
template <class R, class... F>
Result<std::string> EncodeRecordPayload(const R& v, const std::tuple<F...>& table) {
  // The parameter type shows that json::Fields gives a std::tuple of entries. The table's types
  // are therefore known at compile time, and a table built for another record does not fit R.
  std::string out;
  // An encoding error leaves the function here, and the partly written text goes away with the
  // local string, so a caller gets a complete payload or an error, never a fragment.
  TRY(json::Append(out, v, table));
  // The capacity is at least the size, so the unsigned subtraction cannot wrap. For a text of 800
  // bytes the limit is 800 / 8 + 64 = 164: a capacity of 4800 leaves 4000 unused and is cut, while
  // one of 960 leaves 160 and is kept. The 64 spares short texts a new allocation and a copy that
  // would gain almost nothing. shrink_to_fit is only a request to the library, but the text stays
  // the same either way.
  if (out.capacity() - out.size() > out.size() / 8 + 64) out.shrink_to_fit();
  return out;
}

}  // namespace

// The overload is chosen by the type of the argument, so generic code can call EncodePayload on
// any of these records without naming a table. A new record needs both overloads of the pair, and
// both must name the same table; a copied pair with one table left unchanged is the mistake to
// look for.
Result<std::string> EncodePayload(const Source& v) {
  return EncodeRecordPayload(v, kSourceFields);
}
// The payload is only viewed, so its bytes must stay alive during the call. The last argument is a
// plain name for the record and is not taken from the table, so it must be kept right by hand. On
// an error the caller should not use what is in out, which may be partly filled.
Error DecodePayload(std::string_view payload, Source* out) {
  return json::DecodeText(payload, out, kSourceFields, "Source");
}

Result<std::string> EncodePayload(const Snapshot& v) {
  return EncodeRecordPayload(v, kSnapshotFields);
}
Error DecodePayload(std::string_view payload, Snapshot* out) {
  return json::DecodeText(payload, out, kSnapshotFields, "Snapshot");
}

Result<std::string> EncodePayload(const EvidenceSpan& v) {
  return EncodeRecordPayload(v, kEvidenceSpanFields);
}
// start and end are read as they stand. Whether they lie in order and within the snapshot's
// content is not checked here, so it has to be checked before they are used to cut a text.
Error DecodePayload(std::string_view payload, EvidenceSpan* out) {
  return json::DecodeText(payload, out, kEvidenceSpanFields, "EvidenceSpan");
}

Result<std::string> EncodePayload(const KnowledgeItem& v) {
  return EncodeRecordPayload(v, kKnowledgeItemFields);
}
Error DecodePayload(std::string_view payload, KnowledgeItem* out) {
  return json::DecodeText(payload, out, kKnowledgeItemFields, "KnowledgeItem");
}

Result<std::string> EncodePayload(const WikiPage& v) {
  return EncodeRecordPayload(v, kWikiPageFields);
}
// Reads the stored form with the same table that the wire registration uses, but independently of
// the wire name.
Error DecodePayload(std::string_view payload, WikiPage* out) {
  return json::DecodeText(payload, out, kWikiPageFields, "WikiPage");
}

Result<std::string> EncodePayload(const WikiRevision& v) {
  return EncodeRecordPayload(v, kWikiRevisionFields);
}
Error DecodePayload(std::string_view payload, WikiRevision* out) {
  return json::DecodeText(payload, out, kWikiRevisionFields, "WikiRevision");
}

Result<std::string> EncodePayload(const Claim& v) {
  return EncodeRecordPayload(v, kClaimFields);
}
Error DecodePayload(std::string_view payload, Claim* out) {
  return json::DecodeText(payload, out, kClaimFields, "Claim");
}

Result<std::string> EncodePayload(const Entity& v) {
  return EncodeRecordPayload(v, kEntityFields);
}
Error DecodePayload(std::string_view payload, Entity* out) {
  return json::DecodeText(payload, out, kEntityFields, "Entity");
}

Result<std::string> EncodePayload(const Relation& v) {
  return EncodeRecordPayload(v, kRelationFields);
}
Error DecodePayload(std::string_view payload, Relation* out) {
  return json::DecodeText(payload, out, kRelationFields, "Relation");
}

Result<std::string> EncodePayload(const DerivationRun& v) {
  return EncodeRecordPayload(v, kDerivationRunFields);
}
Error DecodePayload(std::string_view payload, DerivationRun* out) {
  return json::DecodeText(payload, out, kDerivationRunFields, "DerivationRun");
}

Result<std::string> EncodePayload(const ClaimConflict& v) {
  return EncodeRecordPayload(v, kClaimConflictFields);
}
Error DecodePayload(std::string_view payload, ClaimConflict* out) {
  return json::DecodeText(payload, out, kClaimConflictFields, "ClaimConflict");
}

Result<std::string> EncodePayload(const AliasRule& v) {
  return EncodeRecordPayload(v, kAliasRuleFields);
}
Error DecodePayload(std::string_view payload, AliasRule* out) {
  return json::DecodeText(payload, out, kAliasRuleFields, "AliasRule");
}

// The page and lint rules are entries of the schema's table, so they are stored within this one
// payload. Changing a single rule means encoding the whole schema again.
Result<std::string> EncodePayload(const KnowledgeSchema& v) {
  return EncodeRecordPayload(v, kKnowledgeSchemaFields);
}
Error DecodePayload(std::string_view payload, KnowledgeSchema* out) {
  return json::DecodeText(payload, out, kKnowledgeSchemaFields, "KnowledgeSchema");
}

Result<std::string> EncodePayload(const KnowledgeEvent& v) {
  return EncodeRecordPayload(v, kKnowledgeEventFields);
}
Error DecodePayload(std::string_view payload, KnowledgeEvent* out) {
  return json::DecodeText(payload, out, kKnowledgeEventFields, "KnowledgeEvent");
}

// The findings are written into the report's payload, which is why WikiLintFinding has no pair of
// its own.
Result<std::string> EncodePayload(const WikiLintReport& v) {
  return EncodeRecordPayload(v, kWikiLintReportFields);
}
Error DecodePayload(std::string_view payload, WikiLintReport* out) {
  return json::DecodeText(payload, out, kWikiLintReportFields, "WikiLintReport");
}

Result<std::string> EncodePayload(const KnowledgeSet& v) {
  return EncodeRecordPayload(v, kKnowledgeSetFields);
}
Error DecodePayload(std::string_view payload, KnowledgeSet* out) {
  return json::DecodeText(payload, out, kKnowledgeSetFields, "KnowledgeSet");
}

Result<std::string> EncodePayload(const Candidate& v) {
  return EncodeRecordPayload(v, kCandidateFields);
}
Error DecodePayload(std::string_view payload, Candidate* out) {
  return json::DecodeText(payload, out, kCandidateFields, "Candidate");
}

Result<std::string> EncodePayload(const ContextReceipt& v) {
  return EncodeRecordPayload(v, kContextReceiptFields);
}
// Uses the JSON name ContextReceipt, not the wire name KnowledgeContextReceipt given at the table.
Error DecodePayload(std::string_view payload, ContextReceipt* out) {
  return json::DecodeText(payload, out, kContextReceiptFields, "ContextReceipt");
}

Result<std::string> EncodePayload(const PolicyGrant& v) {
  return EncodeRecordPayload(v, kPolicyGrantFields);
}
Error DecodePayload(std::string_view payload, PolicyGrant* out) {
  return json::DecodeText(payload, out, kPolicyGrantFields, "PolicyGrant");
}

// Grants and decisions are separate payloads, linked only by the ids in grantIds. Storing a
// changed grant does not touch the decisions that were made with it.
Result<std::string> EncodePayload(const PolicyDecision& v) {
  return EncodeRecordPayload(v, kPolicyDecisionFields);
}
Error DecodePayload(std::string_view payload, PolicyDecision* out) {
  return json::DecodeText(payload, out, kPolicyDecisionFields, "PolicyDecision");
}

Result<std::string> EncodePayload(const DeletionJob& v) {
  return EncodeRecordPayload(v, kDeletionJobFields);
}
Error DecodePayload(std::string_view payload, DeletionJob* out) {
  return json::DecodeText(payload, out, kDeletionJobFields, "DeletionJob");
}

Result<std::string> EncodePayload(const MigrationJournal& v) {
  return EncodeRecordPayload(v, kMigrationJournalFields);
}
Error DecodePayload(std::string_view payload, MigrationJournal* out) {
  return json::DecodeText(payload, out, kMigrationJournalFields, "MigrationJournal");
}

// The audit's content goes in as ciphertext; encrypting it must have happened before this call, as
// nothing in the encoding does so.
Result<std::string> EncodePayload(const AIRawAudit& v) {
  return EncodeRecordPayload(v, kAIRawAuditFields);
}
Error DecodePayload(std::string_view payload, AIRawAudit* out) {
  return json::DecodeText(payload, out, kAIRawAuditFields, "AIRawAudit");
}

// A cursor can be stored by itself through this pair as well as within a run, under the run's
// cursor key. The two copies are independent, so an update of one does not reach the other.
Result<std::string> EncodePayload(const CompilationCursor& v) {
  return EncodeRecordPayload(v, kCompilationCursorFields);
}
Error DecodePayload(std::string_view payload, CompilationCursor* out) {
  return json::DecodeText(payload, out, kCompilationCursorFields, "CompilationCursor");
}

Result<std::string> EncodePayload(const KnowledgeCompilationRun& v) {
  return EncodeRecordPayload(v, kKnowledgeCompilationRunFields);
}
// A payload without cursor or finishedAt is a normal one, written by a run that had neither, so
// callers must test both before reading them.
Error DecodePayload(std::string_view payload, KnowledgeCompilationRun* out) {
  return json::DecodeText(payload, out, kKnowledgeCompilationRunFields, "KnowledgeCompilationRun");
}

Result<std::string> EncodePayload(const KnowledgeCompilationReceipt& v) {
  return EncodeRecordPayload(v, kKnowledgeCompilationReceiptFields);
}
Error DecodePayload(std::string_view payload, KnowledgeCompilationReceipt* out) {
  return json::DecodeText(payload, out, kKnowledgeCompilationReceiptFields, "KnowledgeCompilationReceipt");
}

// The objects and their previous content are all in this one payload, so its size grows with what
// the compilation changed. Keeping them together means that a rollback has either the full list or
// none.
Result<std::string> EncodePayload(const CompilationRollback& v) {
  return EncodeRecordPayload(v, kCompilationRollbackFields);
}
Error DecodePayload(std::string_view payload, CompilationRollback* out) {
  return json::DecodeText(payload, out, kCompilationRollbackFields, "CompilationRollback");
}

}  // namespace kestrune::knowledge
