// The vocabulary of the knowledge base: the 26 object types and the closed value sets
// that the records' text fields hold. Every set is a fixed list built into the
// program, so it can be read from any thread without a lock.
//
//   if (!knowledge::IsSupportedObjectType(type)) return Errorf("unsupported object type %q", type);
//   if (!knowledge::kLifecycleStates.Contains(item.lifecycle_state)) ...
//
// Membership is exact: no trimming and no case folding ("Active" is no lifecycle
// state). Speaker roles, which are compared after trimming and lower-casing, are
// judged by the payload rules, not here.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kestrune::knowledge {

// The text type of a store object's kind ("source", "claim", ...).
using ObjectType = std::string_view;

// A closed list of text values.
struct ValueSet {
  // Views one of the detail arrays, which have static storage, so a set owns nothing and is cheap
  // to copy. The length comes from the array itself: a value added to an array joins its set with
  // no further edit.
  std::span<const std::string_view> values;

  // Scans the list from the front and compares whole strings. No list here holds an empty string,
  // so an empty field is refused; callers with an optional field test for empty first.
  bool Contains(std::string_view value) const {
    for (std::string_view v : values) {
      if (v == value) return true;
    }
    return false;
  }
};

namespace detail {
// A type added here also needs a branch in PayloadDispatch in validation.cpp. Without one the type
// counts as supported, yet each payload of that type is refused as unsupported.
inline constexpr std::string_view kObjectTypeValues[] = {
    "source",           "snapshot",          "knowledge_item",      "wiki_page",        "wiki_revision",
    "knowledge_schema", "wiki_lint_report",  "knowledge_event",     "claim_conflict",   "claim",
    "entity",           "evidence_span",     "derivation_run",      "relation",         "knowledge_set",
    "candidate",        "context_receipt",   "policy_grant",        "policy_decision",  "deletion_job",
    "migration_journal", "ai_raw_audit",     "alias_rule",          "compilation_run",  "compilation_receipt",
    "compilation_rollback"};
// The types whose stored value may never change once written.
inline constexpr std::string_view kImmutableObjectTypeValues[] = {
    "snapshot",       "wiki_revision",  "knowledge_schema", "wiki_lint_report",  "knowledge_event",
    "evidence_span",  "derivation_run", "policy_decision",  "ai_raw_audit",      "compilation_receipt"};

// "user_authored" lets an active knowledge item go without evidence and an active wiki page
// without a source. Claims get no such exemption.
inline constexpr std::string_view kAssertionStateValues[] = {"extracted", "ai_synthesized", "user_confirmed",
                                                             "user_authored"};
// The assertion, support, conflict, validity and lifecycle lists share no value, so a state
// written into the wrong one of these five fields fails its check.
inline constexpr std::string_view kSupportStateValues[] = {"single_lineage", "multi_lineage", "unsupported"};
// A claim conflict record takes the last three of these but not "clear".
inline constexpr std::string_view kConflictStateValues[] = {"clear", "suspected", "confirmed_conflict", "resolved"};
// "superseded" is tied to the supersededBy field of items and claims: that state requires the
// field, and the other three forbid it.
inline constexpr std::string_view kValidityStateValues[] = {"current", "scheduled", "expired", "superseded"};
// "active" is the state that brings in the evidence and source rules. A knowledge schema accepts
// just "active" and "archived".
inline constexpr std::string_view kLifecycleStateValues[] = {"draft", "active", "archived", "trashed"};
// "conversation" and "message" sources must also carry a session path.
inline constexpr std::string_view kSourceTypeValues[] = {"conversation", "message", "file",    "folder",
                                                         "pdf",          "web",     "article", "manual"};
// A source may leave this status empty, and likewise its text status; the lists judge a value that
// is present.
inline constexpr std::string_view kSourceProcessingStatusValues[] = {
    "saved", "compiled", "text_readable", "no_reliable_path", "waiting_for_model", "partially_readable"};
inline constexpr std::string_view kSourceTextStatusValues[] = {"available", "partial", "unavailable"};
// Shared by a source's authorized operations, policy grants and policy decisions. "send" asks more
// of an allowing decision than the others do: a manifest hash, provider and model.
inline constexpr std::string_view kPolicyOperationValues[] = {"read", "index", "derive", "send", "act"};
inline constexpr std::string_view kKnowledgeKindValues[] = {"reference", "fact", "decision", "preference",
                                                            "concept",   "question", "note"};
// "user_authored" is an assertion state as well, but the two fields are judged separately and need
// not agree.
inline constexpr std::string_view kCaptureModeValues[] = {"user_authored", "user_saved", "authorized_sync",
                                                          "ai_derived", "migrated"};
// A wiki page may leave its kind empty, whereas a page rule in a schema must name one of these.
inline constexpr std::string_view kWikiPageKindValues[] = {"reference", "topic",    "entity",
                                                           "project",   "decision", "comparison"};
// Used both for the lint rules of a schema and for the findings of a report, so a change here
// affects both records.
inline constexpr std::string_view kWikiLintSeverityValues[] = {"info", "warning", "error"};
inline constexpr std::string_view kKnowledgeEventKindValues[] = {
    "ingest", "compiled", "ai_synthesized", "user_edited", "query", "lint", "conflict_resolved", "schema_changed",
    "compilation_rolled_back", "proposal_rejected"};
// "non_reproducible_external" obliges a derivation run to name its provider and model.
inline constexpr std::string_view kReplayLevelValues[] = {"bit_exact", "semantic_replay",
                                                          "non_reproducible_external"};
inline constexpr std::string_view kRelationStateValues[] = {"confirmed", "inferred", "rejected"};

inline constexpr std::string_view kSearchScopeValues[] = {"current_project", "all_knowledge", "selected_sources"};
inline constexpr std::string_view kCandidateRiskValues[] = {"low", "medium", "high"};
inline constexpr std::string_view kReceiptStageValues[] = {"retrieved", "policy_eligible", "assembled", "sent",
                                                           "cited"};
// "verified" requires verification evidence and "failed" requires an error text in the deletion
// job.
inline constexpr std::string_view kDeletionPhaseValues[] = {"barrier",   "planned",  "projection_purged",
                                                            "payload_purged", "committed", "verified", "failed"};
// "complete" is accepted only with the journal's verified flag set.
inline constexpr std::string_view kMigrationPhaseValues[] = {"inventory", "shadow",   "reconcile",
                                                             "cutover",   "complete", "failed"};
// PayloadCompilationState in validation.cpp spells out these seven names and decides which result
// fields go with them. A new state has to be placed in one of its branches too.
inline constexpr std::string_view kCompilationRunStateValues[] = {"prepared",   "confirmed", "running",  "validating",
                                                                  "committed",  "failed",    "cancelled"};
// PayloadCompilationInputs in validation.cpp has a branch for each mode and refuses other text, so
// a new mode needs a branch there.
inline constexpr std::string_view kCompilationSourceInputModeValues[] = {"text", "image", "rendered_pdf_page"};
}  // namespace detail

// The 26 supported object types, in the order of the type table.
inline constexpr ValueSet kSupportedObjectTypes{detail::kObjectTypeValues};
// Ten of the 26 supported types. "compilation_receipt" is among them while "context_receipt" is
// not.
inline constexpr ValueSet kImmutableObjectTypes{detail::kImmutableObjectTypeValues};

inline bool IsSupportedObjectType(std::string_view type) {
  return kSupportedObjectTypes.Contains(type);
}
// False covers both a type that may change and a name that is no object type at all, so test
// IsSupportedObjectType first where that difference matters.
inline bool IsImmutableObjectType(std::string_view type) {
  return kImmutableObjectTypes.Contains(type);
}

// The sets of the content records.
inline constexpr ValueSet kAssertionStates{detail::kAssertionStateValues};
inline constexpr ValueSet kSupportStates{detail::kSupportStateValues};
inline constexpr ValueSet kConflictStates{detail::kConflictStateValues};
inline constexpr ValueSet kValidityStates{detail::kValidityStateValues};
inline constexpr ValueSet kLifecycleStates{detail::kLifecycleStateValues};
inline constexpr ValueSet kSourceTypes{detail::kSourceTypeValues};
inline constexpr ValueSet kSourceProcessingStatuses{detail::kSourceProcessingStatusValues};
inline constexpr ValueSet kSourceTextStatuses{detail::kSourceTextStatusValues};
inline constexpr ValueSet kPolicyOperations{detail::kPolicyOperationValues};
inline constexpr ValueSet kKnowledgeKinds{detail::kKnowledgeKindValues};
inline constexpr ValueSet kCaptureModes{detail::kCaptureModeValues};
inline constexpr ValueSet kWikiPageKinds{detail::kWikiPageKindValues};
inline constexpr ValueSet kWikiLintSeverities{detail::kWikiLintSeverityValues};
inline constexpr ValueSet kKnowledgeEventKinds{detail::kKnowledgeEventKindValues};
inline constexpr ValueSet kReplayLevels{detail::kReplayLevelValues};
inline constexpr ValueSet kRelationStates{detail::kRelationStateValues};

// The sets of the governance and run records.
inline constexpr ValueSet kSearchScopes{detail::kSearchScopeValues};
inline constexpr ValueSet kCandidateRisks{detail::kCandidateRiskValues};
inline constexpr ValueSet kReceiptStages{detail::kReceiptStageValues};
inline constexpr ValueSet kDeletionPhases{detail::kDeletionPhaseValues};
inline constexpr ValueSet kMigrationPhases{detail::kMigrationPhaseValues};
inline constexpr ValueSet kCompilationRunStates{detail::kCompilationRunStateValues};
inline constexpr ValueSet kCompilationSourceInputModes{detail::kCompilationSourceInputModeValues};

}  // namespace kestrune::knowledge
