/*
 * Decides whether a stored record may be accepted: its text must be well-formed JSON, must decode
 * into the struct for its object type, must carry the expected id and must keep that type's rules.
 * validateObjectPayload runs these steps in that order and picks one validator by type name. The
 * validators can also be called directly on a decoded record, but the id comparison is then left
 * out. They change nothing and share no mutable state. Checking stops at the first broken rule, so
 * the order of the checks decides which message a caller sees; an empty Error means success.
 */
#include "knowledge/validation.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/format.h"
#include "base/json_tokens.h"
#include "base/strings.h"
#include "knowledge/governance.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/types.h"

namespace kestrune::knowledge {
namespace {

// The largest managed asset, in bytes.
constexpr int64_t kPayloadMaxAssetBytes = 64 * 1024 * 1024;

// Required text fields go through this, so a field holding nothing but whitespace counts as
// missing.
bool PayloadBlank(std::string_view s) {
  return strings::IsBlank(s);
}

// A zero time stands for a timestamp that was not given.
bool PayloadSet(const Time& t) {
  return !t.IsZero();
}

// Both set, the second not before the first.
bool PayloadInOrder(const Time& first, const Time& second) {
  // Equal times pass, so a record that has not been updated since its creation is valid.
  return PayloadSet(first) && PayloadSet(second) && !second.Before(first);
}

// An absent list and an empty one both count as 0. A nonzero result therefore proves that the
// optional holds a list, which the loops further down rely on when they dereference it.
size_t PayloadCount(const std::optional<std::vector<std::string>>& list) {
  return list ? list->size() : 0;
}

// The same count for lists whose elements are records instead of strings.
template <class List>
size_t PayloadCountOf(const std::optional<List>& list) {
  return list ? list->size() : 0;
}

bool PayloadValidJSON(std::string_view text) {
  // The tokenizer passes over a byte order mark as the parser does; a stored payload
  // is plain JSON, so one is refused here.
  if (text.starts_with("\xEF\xBB\xBF")) return false;
  json::Tokenizer tok(text);
  // An error from SkipValue means that no complete value could be read within the allowed nesting
  // depth.
  if (tok.SkipValue(json::kMaxTokenizerDepth)) return false;
  return tok.Next().has_value();
}

// An asset id must satisfy the general identifier rules and also start with "asset-"; neither
// condition is enough alone.
bool PayloadAssetID(std::string_view id) {
  return validateIdentifier(id).ok() && strings::HasPrefix(id, "asset-");
}

// T is deduced from the validator that is passed in, so a dispatch line needs to name only the
// function and the matching struct is decoded. The validators do not look at the record's own id,
// which makes this the one place where it is compared with the object id.
template <class T>
Error PayloadDecodeAndValidate(std::string_view payload, std::string_view id, Error (*validate)(const T&)) {
  T record;
  TRY(DecodePayload(payload, &record));
  // Only the payload's side is trimmed: " c1 " in the payload matches object id "c1", but an
  // object id with spaces around it cannot match. The view points into record, which stays alive
  // until the return.
  const std::string_view payload_id = strings::TrimSpace(record.id);
  if (payload_id != id) return Errorf("payload id %q does not match object id %q", payload_id, id);
  return validate(record);
}

// Type names are compared exactly and must stay in step with kObjectTypeValues in types.h. Each
// branch ties a name to a validator and, through it, to the struct that is decoded.
Error PayloadDispatch(std::string_view type, std::string_view id, std::string_view payload) {
  if (type == "source") return PayloadDecodeAndValidate(payload, id, validateSource);
  if (type == "snapshot") return PayloadDecodeAndValidate(payload, id, validateSnapshot);
  if (type == "knowledge_item") return PayloadDecodeAndValidate(payload, id, validateKnowledgeItem);
  if (type == "wiki_page") return PayloadDecodeAndValidate(payload, id, validateWikiPage);
  if (type == "wiki_revision") return PayloadDecodeAndValidate(payload, id, validateWikiRevision);
  if (type == "knowledge_schema") return PayloadDecodeAndValidate(payload, id, validateKnowledgeSchema);
  if (type == "wiki_lint_report") return PayloadDecodeAndValidate(payload, id, validateWikiLintReport);
  if (type == "knowledge_event") return PayloadDecodeAndValidate(payload, id, validateKnowledgeEvent);
  if (type == "claim_conflict") return PayloadDecodeAndValidate(payload, id, validateClaimConflict);
  if (type == "claim") return PayloadDecodeAndValidate(payload, id, validateClaim);
  if (type == "entity") return PayloadDecodeAndValidate(payload, id, validateEntity);
  if (type == "evidence_span") return PayloadDecodeAndValidate(payload, id, validateEvidenceSpan);
  if (type == "derivation_run") return PayloadDecodeAndValidate(payload, id, validateDerivationRun);
  if (type == "relation") return PayloadDecodeAndValidate(payload, id, validateRelation);
  if (type == "knowledge_set") return PayloadDecodeAndValidate(payload, id, validateKnowledgeSet);
  if (type == "candidate") return PayloadDecodeAndValidate(payload, id, validateCandidate);
  if (type == "context_receipt") return PayloadDecodeAndValidate(payload, id, validateContextReceipt);
  if (type == "policy_grant") return PayloadDecodeAndValidate(payload, id, validatePolicyGrant);
  if (type == "policy_decision") return PayloadDecodeAndValidate(payload, id, validatePolicyDecision);
  if (type == "deletion_job") return PayloadDecodeAndValidate(payload, id, validateDeletionJob);
  if (type == "migration_journal") return PayloadDecodeAndValidate(payload, id, validateMigrationJournal);
  if (type == "ai_raw_audit") return PayloadDecodeAndValidate(payload, id, validateAIRawAudit);
  if (type == "alias_rule") return PayloadDecodeAndValidate(payload, id, validateAliasRule);
  if (type == "compilation_run") return PayloadDecodeAndValidate(payload, id, validateKnowledgeCompilationRun);
  if (type == "compilation_receipt")
    return PayloadDecodeAndValidate(payload, id, validateKnowledgeCompilationReceipt);
  if (type == "compilation_rollback") return PayloadDecodeAndValidate(payload, id, validateCompilationRollback);
  // Reached for a name that no branch knows. The payload has not been decoded at this point.
  return Errorf("unsupported object type %q", type);
}

}  // namespace

// Syntax is checked before the type, so broken JSON under an unknown type is reported as invalid
// JSON. Failures from the later steps are wrapped with "type/id", which keeps the cause and tells
// which object it belongs to.
Error validateObjectPayload(std::string_view type, std::string_view id, std::string_view payload) {
  if (!PayloadValidJSON(payload)) return Errorf("%s/%s has invalid JSON", type, id);
  if (Error err = PayloadDispatch(type, id, payload)) return Errorf("%s/%s: %w", type, id, err);
  return {};
}

Error validateManagedSourceAsset(const ManagedSourceAsset& asset) {
  // The size must lie between 1 and 67108864 bytes (64 * 1024 * 1024), both included. One byte
  // more is refused.
  if (!PayloadAssetID(asset.id) || PayloadBlank(asset.media_type) || asset.byte_size <= 0 ||
      asset.byte_size > kPayloadMaxAssetBytes || !validHash(asset.content_digest)) {
    return Error::New("managed source asset metadata is invalid");
  }
  return {};
}

// The five parameters have the same type, so the compiler cannot catch swapped arguments; their
// order has to match at each call. The message names no record because the callers add that or
// replace it. An empty state is refused like an unknown one.
Error validateKnowledgeStates(std::string_view assertion, std::string_view support, std::string_view conflict,
                              std::string_view validity, std::string_view lifecycle) {
  if (!kAssertionStates.Contains(assertion) || !kSupportStates.Contains(support) ||
      !kConflictStates.Contains(conflict) || !kValidityStates.Contains(validity) ||
      !kLifecycleStates.Contains(lifecycle)) {
    return Error::New("has an unsupported state");
  }
  return {};
}

// Trimming and lower-casing come first, so " User " is accepted as "user". "mixed" passes only
// when the caller allows it, as evidence drawn from several speakers does.
bool validKnowledgeSpeakerRole(std::string_view role, bool allow_mixed) {
  const std::string r = strings::ToLower(strings::TrimSpace(role));
  if (r == "user" || r == "assistant" || r == "system" || r == "tool") return true;
  return allow_mixed && r == "mixed";
}

Error validateSource(const Source& v) {
  if (!kSourceTypes.Contains(v.type) || PayloadBlank(v.title) || PayloadBlank(v.lineage_id))
    return Error::New("source requires a supported type, title, and lineageId");
  // The session path is what identifies these two kinds of source, so the title and lineage
  // checked above are not enough for them.
  if ((v.type == "conversation" || v.type == "message") && PayloadBlank(v.session_path))
    return Error::New("conversation and message sources require exact sessionPath identity");
  if (!PayloadInOrder(v.created_at, v.updated_at)) return Error::New("source timestamps are invalid");
  for (const std::string& op : v.authorized_ops) {
    if (!kPolicyOperations.Contains(op)) return Errorf("source has unsupported authorized operation %q", op);
  }
  // Empty means that no status was recorded and is accepted; the same holds for the text status
  // below.
  if (!v.processing_status.empty() && !kSourceProcessingStatuses.Contains(v.processing_status))
    return Error::New("source has unsupported processing status");
  if (!v.text_status.empty() && !kSourceTextStatuses.Contains(v.text_status))
    return Error::New("source has unsupported text status");
  // Readable and compiled units are each held against the total, not against each other.
  const SourceCoverage& c = v.coverage;
  if (c.units_total < 0 || c.units_readable < 0 || c.units_compiled < 0 || c.units_readable > c.units_total ||
      c.units_compiled > c.units_total) {
    return Error::New("source has invalid processing coverage");
  }
  // Failed units are zero-based indexes into the total: with 3 units, 0 to 2 are valid and 3 is
  // not. With a total of 0, no failed unit can be listed.
  for (int64_t unit : c.failed_units) {
    if (unit < 0 || unit >= c.units_total) return Error::New("source has invalid failed unit");
  }
  if (v.managed_asset) TRY(validateManagedSourceAsset(*v.managed_asset));
  // Holds views into the strings of v, which outlive the set, so nothing is copied.
  std::set<std::string_view> seen;
  for (const std::string& asset : v.superseded_managed_asset_ids) {
    // insert reports false in second for an id already seen, which refuses duplicates. The asset
    // in current use may not appear among the superseded ones either.
    if (!PayloadAssetID(asset) || !seen.insert(asset).second || (v.managed_asset && asset == v.managed_asset->id))
      return Error::New("source has invalid superseded managed asset metadata");
  }
  return {};
}

// The hash is checked twice: first for its form, then against a hash computed from the content. A
// snapshot whose content was altered without a new hash fails the second check.
Error validateSnapshot(const Snapshot& v) {
  if (PayloadBlank(v.source_id) || !validHash(v.content_hash) || v.version <= 0 || !PayloadSet(v.observed_at))
    return Error::New("snapshot requires sourceId, content hash, version, and observedAt");
  if (v.content_hash != hashBytes(v.content)) return Error::New("snapshot content hash does not match content");
  return {};
}

Error validateEvidenceSpan(const EvidenceSpan& v) {
  // A start equal to the end counts as an empty range: 4 to 4 is refused, 4 to 5 passes.
  if (PayloadBlank(v.snapshot_id) || !validHash(v.span_hash) || v.start < 0 || v.start >= v.end)
    return Error::New("evidence requires snapshotId, a valid span hash, and a non-empty range");
  if (v.line_start < 0 || v.line_end < 0 || (v.line_end != 0 && v.line_end < v.line_start))
    return Error::New("evidence line range is invalid");
  // The aggregate flag is passed on as the permission for "mixed", so evidence that is not an
  // aggregate cannot claim that role.
  if (!v.speaker_role.empty() && !validKnowledgeSpeakerRole(v.speaker_role, v.aggregate))
    return Errorf("evidence has unsupported speaker role %q", v.speaker_role);
  // This comparison is exact, unlike the one above: an aggregate with " Mixed " or with no role at
  // all passes the earlier check and stops here.
  if (v.aggregate && v.speaker_role != "mixed") return Error::New("aggregate evidence requires mixed speaker role");
  return {};
}

Error validateKnowledgeItem(const KnowledgeItem& v) {
  if (!kKnowledgeKinds.Contains(v.kind) || !kCaptureModes.Contains(v.capture_mode) || PayloadBlank(v.title) ||
      PayloadBlank(v.body)) {
    return Error::New("knowledge item requires kind, captureMode, title, and body");
  }
  // The returned error serves only as a yes or no; the message below replaces its text.
  if (validateKnowledgeStates(v.assertion_state, v.support_state, v.conflict_state, v.validity_state,
                              v.lifecycle_state)) {
    return Error::New("knowledge item has an unsupported state");
  }
  // Saving a reference does not confirm what it says. These three values may not occur together,
  // though any two of them may.
  if (v.capture_mode == "user_saved" && v.assertion_state == "user_confirmed" && v.kind == "reference")
    return Error::New("a user-saved reference must not imply the assistant content was confirmed as fact");
  // Drafts, archived and trashed items may lack evidence, so moving an item to "active" can make a
  // formerly valid record fail.
  if (v.lifecycle_state == "active" && v.assertion_state != "user_authored" && v.evidence_ids.empty())
    return Error::New("active non-user-authored knowledge requires evidence");
  // Together with the next check this ties the two fields: a successor is named exactly when the
  // state is "superseded". Whoever changes one field has to change the other in the same write.
  if (v.validity_state == "superseded" && PayloadBlank(v.superseded_by))
    return Error::New("superseded knowledge requires supersededBy");
  if (v.validity_state != "superseded" && !v.superseded_by.empty())
    return Error::New("supersededBy is only valid for superseded knowledge");
  // Either end may be missing, which leaves the period open on that side. Equal ends are allowed.
  if (v.valid_from && v.valid_to && v.valid_to->Before(*v.valid_from)) return Error::New("validTo precedes validFrom");
  if (!PayloadInOrder(v.created_at, v.updated_at)) return Error::New("knowledge item timestamps are invalid");
  return {};
}

Error validateWikiPage(const WikiPage& v) {
  if (PayloadBlank(v.slug) || PayloadBlank(v.title) || PayloadBlank(v.body) || PayloadBlank(v.current_revision_id))
    return Error::New("wiki page requires slug, title, body, and currentRevisionId");
  // The explicit length 3 keeps the NUL character in the search set; built from the literal alone,
  // the view would end before it and look for the two slashes only. Spaces inside a slug pass,
  // spaces at its ends do not.
  if (v.slug.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || strings::TrimSpace(v.slug) != v.slug)
    return Error::New("wiki page slug is invalid");
  if (Error err = validateKnowledgeStates(v.assertion_state, v.support_state, v.conflict_state, v.validity_state,
                                          v.lifecycle_state)) {
    return Errorf("wiki page: %w", err);
  }
  // The kind and the management mode are both optional, so an empty value skips its check.
  if (!v.page_kind.empty() && !kWikiPageKinds.Contains(v.page_kind))
    return Errorf("wiki page has unsupported page kind %q", v.page_kind);
  if (!v.management_mode.empty() && v.management_mode != "automatic" && v.management_mode != "user_curated")
    return Errorf("wiki page has unsupported management mode %q", v.management_mode);
  // Pages answer for their content with source ids, where items and claims use evidence ids.
  if (v.lifecycle_state == "active" && v.assertion_state != "user_authored" && v.source_ids.empty())
    return Error::New("active non-user-authored wiki page requires a source");
  if (!PayloadInOrder(v.created_at, v.updated_at)) return Error::New("wiki page timestamps are invalid");
  return {};
}

// Revisions form a chain: number 1 has no parent and each later number must name one. Whether the
// parent exists or belongs to the same page cannot be told from this one record, so it is not
// decided here.
Error validateWikiRevision(const WikiRevision& v) {
  if (PayloadBlank(v.page_id) || v.revision <= 0 || PayloadBlank(v.title) || PayloadBlank(v.body) ||
      PayloadBlank(v.editor) || !PayloadSet(v.created_at)) {
    return Error::New("wiki revision requires pageId, revision number, title, body, editor, and timestamp");
  }
  if (v.revision == 1 && !v.parent_revision_id.empty()) return Error::New("first wiki revision cannot have a parent");
  if (v.revision >= 2 && PayloadBlank(v.parent_revision_id))
    return Error::New("subsequent wiki revision requires a parent");
  return {};
}

Error validateClaim(const Claim& v) {
  if (PayloadBlank(v.page_id) || PayloadBlank(v.subject) || PayloadBlank(v.predicate) || PayloadBlank(v.value))
    return Error::New("claim requires pageId, subject, predicate, and value");
  if (Error err = validateKnowledgeStates(v.assertion_state, v.support_state, v.conflict_state, v.validity_state,
                                          v.lifecycle_state)) {
    return Errorf("claim: %w", err);
  }
  // There is no exemption for user-authored claims, unlike items and pages: a user's edit needs
  // evidence as well.
  if (v.lifecycle_state == "active" && v.evidence_ids.empty())
    return Error::New("active claim requires immutable evidence, including user edits");
  // The same pairing as for knowledge items: supersededBy is present exactly when the claim is
  // superseded.
  if (v.validity_state == "superseded" && PayloadBlank(v.superseded_by))
    return Error::New("superseded claim requires supersededBy");
  if (v.validity_state != "superseded" && !v.superseded_by.empty())
    return Error::New("supersededBy is only valid for superseded claims");
  if (v.valid_from && v.valid_to && v.valid_to->Before(*v.valid_from))
    return Error::New("claim validTo precedes validFrom");
  if (!PayloadInOrder(v.created_at, v.updated_at)) return Error::New("claim timestamps are invalid");
  for (const std::string& role : v.speaker_roles) {
    // "mixed" is refused here, because a claim lists its speaker roles one by one.
    if (!validKnowledgeSpeakerRole(role, false)) return Errorf("claim has unsupported speaker role %q", role);
  }
  return {};
}

Error validateEntity(const Entity& v) {
  if (PayloadBlank(v.canonical_name) || PayloadBlank(v.kind) || !PayloadInOrder(v.created_at, v.updated_at))
    return Error::New("entity requires canonicalName, kind, and valid timestamps");
  return {};
}

Error validateRelation(const Relation& v) {
  // The endpoints are compared as exact text, and a relation from an object to itself is refused.
  if (PayloadBlank(v.from_id) || PayloadBlank(v.type) || PayloadBlank(v.to_id) || v.from_id == v.to_id)
    return Error::New("relation requires distinct endpoints and a type");
  // Written as a negated range so that NaN fails too.
  if (!(v.confidence >= 0 && v.confidence <= 1) || !kRelationStates.Contains(v.state) || !PayloadSet(v.created_at))
    return Error::New("relation confidence, state, or timestamp is invalid");
  return {};
}

// Inputs, outputs and the output hash are all required, so a run that produced nothing cannot be
// stored as a derivation.
Error validateDerivationRun(const DerivationRun& v) {
  if (PayloadBlank(v.processor) || PayloadBlank(v.processor_version) || PayloadCount(v.input_snapshot_ids) == 0 ||
      PayloadCount(v.output_ids) == 0 || !validHash(v.output_hash) || !kReplayLevels.Contains(v.replay_level)) {
    return Error::New("derivation requires inputs, processor identity, outputs, output hash, and replay level");
  }
  // For the other replay levels the provider and model may stay empty.
  if (v.replay_level == "non_reproducible_external" && (PayloadBlank(v.provider) || PayloadBlank(v.model)))
    return Error::New("external derivation requires provider and model");
  if (!PayloadInOrder(v.started_at, v.finished_at)) return Error::New("derivation timestamps are invalid");
  return {};
}

Error validateClaimConflict(const ClaimConflict& v) {
  // Stands in for an absent list, which then counts as 0 and fails below.
  const std::vector<std::string> none;
  // Repeated ids are removed before counting, so naming one claim twice does not make a conflict
  // between two.
  const size_t claims = uniqueStrings(v.claim_ids ? *v.claim_ids : none).size();
  const size_t evidence = uniqueStrings(v.evidence_ids ? *v.evidence_ids : none).size();
  const bool state = v.state == "suspected" || v.state == "confirmed_conflict" || v.state == "resolved";
  if (claims < 2 || evidence < 1 || PayloadBlank(v.reason) || !state || !PayloadInOrder(v.created_at, v.updated_at))
    return Error::New("claim conflict requires two claims, evidence, reason, state, and valid timestamps");
  // An open conflict may lack both fields; once resolved, it must tell how and when.
  if (v.state == "resolved" && (!v.resolved_at || PayloadBlank(v.resolution)))
    return Error::New("resolved claim conflict requires resolution and timestamp");
  return {};
}

Error validateAliasRule(const AliasRule& v) {
  // An alias rule needs at least one alias besides the canonical term; an absent list and an empty
  // one are refused alike.
  if (PayloadBlank(v.canonical) || PayloadCount(v.aliases) == 0 || PayloadBlank(v.created_by) ||
      !PayloadInOrder(v.created_at, v.updated_at)) {
    return Error::New("alias rule requires canonical term, aliases, author, and timestamps");
  }
  return {};
}

Error validateKnowledgeSchema(const KnowledgeSchema& v) {
  // The counts in this condition also prove that page_rules and lint_rules are present. The loops
  // below dereference both without another test, so these checks must stay ahead of them.
  if (v.version <= 0 || PayloadBlank(v.name) || PayloadBlank(v.description) || PayloadCountOf(v.page_rules) == 0 ||
      PayloadCount(v.allowed_relations) == 0 || PayloadCountOf(v.lint_rules) == 0 || PayloadBlank(v.naming_policy) ||
      PayloadBlank(v.merge_policy) || PayloadBlank(v.evidence_policy) || PayloadBlank(v.conflict_policy) ||
      PayloadBlank(v.human_review_policy) || !validHash(v.prompt_template_hash)) {
    return Error::New("knowledge schema requires versioned editorial, evidence, conflict, review, and lint rules");
  }
  // Narrower than the general lifecycle set: "draft" and "trashed" are not accepted for a schema.
  if (v.lifecycle_state != "active" && v.lifecycle_state != "archived")
    return Error::New("knowledge schema must be active or archived");
  std::set<std::string_view> kinds;
  for (const WikiPageRule& rule : *v.page_rules) {
    // At most one rule per page kind. The insert comes last, so a kind is recorded only after the
    // rest of its rule has passed, and a second rule for "topic" fails there.
    if (!kWikiPageKinds.Contains(rule.kind) || PayloadBlank(rule.label) || PayloadBlank(rule.purpose) ||
        !kinds.insert(rule.kind).second) {
      return Error::New("knowledge schema contains an invalid or duplicate page rule");
    }
  }
  for (const KnowledgeLintRule& rule : *v.lint_rules) {
    if (PayloadBlank(rule.id) || PayloadBlank(rule.description) || !kWikiLintSeverities.Contains(rule.severity))
      return Error::New("knowledge schema contains an invalid lint rule");
  }
  if (!PayloadInOrder(v.created_at, v.updated_at)) return Error::New("knowledge schema timestamps are invalid");
  return {};
}

Error validateKnowledgeEvent(const KnowledgeEvent& v) {
  // The timestamp only has to be present; an event has no update time to compare it with.
  if (!kKnowledgeEventKinds.Contains(v.kind) || PayloadBlank(v.summary) || !PayloadSet(v.created_at))
    return Error::New("knowledge event requires kind, summary, and timestamp");
  return {};
}

Error validateWikiLintReport(const WikiLintReport& v) {
  const bool status = v.status == "healthy" || v.status == "attention" || v.status == "critical";
  // The score may be 0 and 100 themselves. The counters are checked for sign alone, so 0 is fine,
  // as in a report with nothing to complain about.
  if (PayloadBlank(v.schema_id) || !validHash(v.input_hash) || v.health_score < 0 || v.health_score > 100 ||
      !status || v.pages_scanned < 0 || v.claims_scanned < 0 || v.sources_scanned < 0 || v.errors < 0 ||
      v.warnings < 0 || v.information < 0 || !PayloadSet(v.created_at)) {
    return Error::New("wiki lint report has invalid schema, score, status, counts, or timestamp");
  }
  for (const WikiLintFinding& f : v.findings) {
    if (PayloadBlank(f.id) || PayloadBlank(f.rule_id) || !kWikiLintSeverities.Contains(f.severity) ||
        PayloadBlank(f.title) || PayloadBlank(f.explanation)) {
      return Error::New("wiki lint report contains an invalid finding");
    }
  }
  return {};
}

Error validateKnowledgeSet(const KnowledgeSet& v) {
  // Besides its name a set needs at least one way to select content: a query, a pinned item, a
  // pinned page or a source.
  if (PayloadBlank(v.name) ||
      (PayloadBlank(v.query) && v.pinned_item_ids.empty() && v.pinned_page_ids.empty() && v.source_ids.empty())) {
    return Error::New("knowledge set requires a name and query, pinned knowledge, or source");
  }
  // Sequence 0 means that the set has not been evaluated. An evaluation time or materialized ids
  // would then be results without an evaluation, so the sequence has to be stored together with
  // them.
  if (v.last_evaluated_sequence == 0 &&
      (PayloadSet(v.last_evaluated_at) || !v.materialized_object_ids.empty() || !v.materialized_claim_ids.empty() ||
       !v.materialized_evidence_ids.empty())) {
    return Error::New("materialized knowledge set requires an evaluated sequence");
  }
  const std::string_view s = v.evaluation_state;
  // An empty state is accepted as well.
  if (!s.empty() && s != "queued" && s != "running" && s != "complete" && s != "cancelled" && s != "failed")
    return Error::New("knowledge set evaluation state is invalid");
  // Coverage is a fraction from 0 to 1. The negated form also refuses NaN, for which both
  // comparisons are false.
  if (!(v.evaluation_coverage >= 0 && v.evaluation_coverage <= 1))
    return Error::New("knowledge set evaluation coverage is invalid");
  if (!PayloadInOrder(v.created_at, v.updated_at)) return Error::New("knowledge set timestamps are invalid");
  return {};
}

Error validateCandidate(const Candidate& v) {
  // The proposed object must be JSON, but it is not held against the rules of its proposed type
  // here. A candidate that passes can still carry an object that validateObjectPayload would
  // refuse.
  if (!IsSupportedObjectType(v.proposed_type) || v.proposed_object.empty() ||
      !PayloadValidJSON(v.proposed_object.bytes) || !kCandidateRisks.Contains(v.risk) || PayloadBlank(v.reason) ||
      !PayloadSet(v.created_at)) {
    return Error::New("candidate proposal, risk, reason, or timestamp is invalid");
  }
  // "candidate" is a supported type and passes the check above, so nesting has to be refused
  // separately.
  if (v.proposed_type == "candidate") return Error::New("candidate cannot propose another candidate");
  if (!v.workflow.empty() && v.workflow != "ai_wiki_synthesis" && v.workflow != "ai_wiki_high_impact_claim")
    return Errorf("candidate has unsupported workflow %q", v.workflow);
  // An unresolved candidate may already hold a resolution text; only the timestamp makes that text
  // mandatory.
  if (v.resolved_at && PayloadBlank(v.resolution)) return Error::New("resolved candidate requires a resolution");
  return {};
}

Error validateContextReceipt(const ContextReceipt& v) {
  // Commit sequence 0 counts as not given. The entry count also makes the dereference in the loop
  // below valid.
  if (PayloadBlank(v.query) || v.commit_sequence == 0 || PayloadCountOf(v.entries) == 0 || !PayloadSet(v.created_at))
    return Error::New("context receipt requires query, commit sequence, entries, and timestamp");
  for (const ReceiptEntry& e : *v.entries) {
    if (PayloadBlank(e.object_id) || !kReceiptStages.Contains(e.stage) ||
        (!e.content_hash.empty() && !validHash(e.content_hash))) {
      return Error::New("context receipt contains an invalid entry");
    }
  }
  return {};
}

Error validatePolicyGrant(const PolicyGrant& v) {
  // Epoch 0 counts as unset, in grants and decisions alike. An absent operations list fails here,
  // before the loop dereferences it.
  if (PayloadCount(v.operations) == 0 || PayloadBlank(v.granted_by) || !PayloadSet(v.granted_at) || v.epoch == 0)
    return Error::New("policy grant requires operations, grantor, timestamp, and epoch");
  for (const std::string& op : *v.operations) {
    if (!kPolicyOperations.Contains(op)) return Errorf("policy grant contains unsupported operation %q", op);
  }
  // A grant without an expiry passes, and so does one that expires at the very moment it was
  // granted.
  if (v.expires_at && v.expires_at->Before(v.granted_at))
    return Error::New("policy grant expires before it was granted");
  return {};
}

Error validatePolicyDecision(const PolicyDecision& v) {
  if (!kPolicyOperations.Contains(v.operation) || PayloadBlank(v.reason) || v.epoch == 0 || !PayloadSet(v.decided_at))
    return Error::New("policy decision requires operation, reason, epoch, and timestamp");
  // A refusal needs no grant. Only an allowing decision has to name what it rests on.
  if (v.allowed && v.grant_ids.empty()) return Error::New("allow decision requires at least one grant");
  // Allowing "send" also requires the manifest hash and the provider and model, so the decision
  // records what was sent and to whom. The other operations pass without them.
  if (v.allowed && v.operation == "send" &&
      (!validHash(v.manifest_hash) || PayloadBlank(v.provider) || PayloadBlank(v.model))) {
    return Error::New("allow send decision requires manifest hash, provider, and model");
  }
  return {};
}

Error validateDeletionJob(const DeletionJob& v) {
  // The job must name at least one object and a barrier sequence other than 0 in each phase,
  // including the first.
  if (PayloadCount(v.object_ids) == 0 || v.barrier_sequence == 0 || !kDeletionPhases.Contains(v.phase) ||
      !PayloadInOrder(v.created_at, v.updated_at)) {
    return Error::New("deletion job scope, barrier, phase, or timestamps are invalid");
  }
  // Entering "verified" or "failed" brings in a further field, so the phase and its evidence or
  // error text have to be written together.
  if (v.phase == "verified" && v.verification.empty())
    return Error::New("verified deletion requires verification evidence");
  if (v.phase == "failed" && PayloadBlank(v.error)) return Error::New("failed deletion requires an error");
  std::set<std::string_view> seen;
  // The asset list may be empty. Where there are entries, each must be a proper asset id and occur
  // once.
  for (const std::string& asset : v.managed_asset_ids) {
    if (!PayloadAssetID(asset) || !seen.insert(asset).second)
      return Error::New("deletion job has invalid managed source asset scope");
  }
  return {};
}

Error validateMigrationJournal(const MigrationJournal& v) {
  if (PayloadBlank(v.legacy_ref) || !validHash(v.legacy_hash) || PayloadBlank(v.operation_id) ||
      !kMigrationPhases.Contains(v.phase) || !PayloadSet(v.updated_at)) {
    return Error::New("migration journal requires legacy reference/hash, operation, phase, and timestamp");
  }
  // The flag may be set in an earlier phase; only "complete" demands it.
  if (v.phase == "complete" && !v.verified) return Error::New("completed migration must be verified");
  return {};
}

Error validateAIRawAudit(const AIRawAudit& v) {
  // The algorithm must be spelled exactly like this; another case or name is refused.
  if (PayloadBlank(v.input_policy_decision_id) || PayloadBlank(v.provider) || PayloadBlank(v.model) ||
      PayloadBlank(v.nonce) || PayloadBlank(v.ciphertext) || !validHash(v.plaintext_hash) ||
      v.algorithm != "AES-256-GCM" || !PayloadSet(v.created_at)) {
    return Error::New("AI raw audit requires policy identity, encrypted payload, hash, algorithm, and timestamp");
  }
  // Run id and attempt go together. A blank run id with attempt 0 passes (true == false fails to
  // match), as does a run id with attempt 1 or 2. A blank run id with attempt 1, or a run id with
  // attempt 0, makes both sides equal and is refused.
  if (PayloadBlank(v.run_id) == (v.attempt != 0) || v.attempt < 0 || v.attempt > 2)
    return Error::New("AI raw audit has invalid compilation run attempt identity");
  return {};
}

namespace {

// Checks the inputs listed in a run against its window and its sources. The caller has already
// established that input_start is below input_end, so the difference below is positive. A run
// without listed inputs is accepted.
Error PayloadCompilationInputs(const KnowledgeCompilationRun& v) {
  if (v.inputs.empty()) return {};
  // One entry is expected for each unit of the window: from 10 to 14 there must be exactly 4.
  if (static_cast<int64_t>(v.inputs.size()) != v.input_end - v.input_start)
    return Error::New("knowledge compilation run inputs do not match its exact window");
  for (const CompilationSourceInput& in : v.inputs) {
    // Tests that the source list is present before searching it. An input from a source the run
    // does not name is refused below.
    const bool known_source = v.source_ids && std::find(v.source_ids->begin(), v.source_ids->end(), in.source_id) !=
                                                  v.source_ids->end();
    // validateIdentifier returns an error, so a true value here means that the id is bad. Unit
    // indexes start at 0: with unit_count 5 the last valid index is 4.
    if (validateIdentifier(in.source_id) || validateIdentifier(in.snapshot_id) || !known_source ||
        (!in.asset_id.empty() && validateIdentifier(in.asset_id)) || !validHash(in.content_hash) ||
        in.unit_count <= 0 || in.unit_index < 0 || in.unit_index >= in.unit_count || in.token_estimate <= 0) {
      return Error::New("knowledge compilation run contains invalid exact input metadata");
    }
    // A non-empty asset id has already passed the check above, so this mainly tells whether the
    // input has an asset at all.
    const bool asset = validateIdentifier(in.asset_id).ok();
    if (in.mode == "text") {
      // Exactly one evidence id: none and two are both refused.
      if (PayloadCount(in.evidence_ids) != 1) return Error::New("knowledge compilation text input requires exact evidence");
    } else if (in.mode == "image") {
      if (!asset) return Error::New("knowledge compilation image input requires an exact asset");
    } else if (in.mode == "rendered_pdf_page") {
      // Pages are counted from 1, unlike the unit index.
      if (!asset || in.page <= 0) return Error::New("knowledge compilation PDF input requires an exact asset page");
    } else {
      return Error::New("knowledge compilation run input mode is invalid");
    }
  }
  return {};
}

// Ties the state of a run to the result fields it may carry. Only a committed run may report
// changed knowledge, and the end time is set exactly in the three terminal states. Whoever moves a
// run to another state must write these fields in the same step.
Error PayloadCompilationState(const KnowledgeCompilationRun& v) {
  const bool finished = v.finished_at.has_value();
  const std::string_view s = v.state;
  if (s == "prepared" || s == "confirmed" || s == "running" || s == "validating") {
    if (finished || v.knowledge_changed || v.cursor)
      return Error::New("non-terminal knowledge compilation run has terminal state");
  } else if (s == "failed") {
    // The error code is mandatory for a failed run and must be absent from a committed one.
    if (!finished || v.error_code.empty() || v.knowledge_changed)
      return Error::New("failed knowledge compilation run requires a safe error code");
  } else if (s == "cancelled") {
    if (!finished || v.knowledge_changed) return Error::New("cancelled knowledge compilation run has invalid result");
  } else if (s == "committed") {
    // A cursor must be present exactly when input remains: a window ending at 40 of 100 needs one,
    // a window ending at 100 must not have one. At least one output id is required even if no
    // knowledge changed.
    if (!finished || v.output_ids.empty() || !v.error_code.empty() ||
        v.cursor.has_value() != (v.input_end < v.input_total)) {
      return Error::New("committed knowledge compilation run has invalid result");
    }
  } else {
    return Error::New("knowledge compilation run state is invalid");
  }
  return {};
}

}  // namespace

Error validateKnowledgeCompilationRun(const KnowledgeCompilationRun& v) {
  // The window must satisfy 0 <= input_start < input_end <= input_total, so it covers at least one
  // unit. The checks called below build on this and on the source list being present, hence they
  // come after it.
  if (!validHash(v.manifest_hash) || !validHash(v.source_watermark) || PayloadBlank(v.provider) ||
      PayloadBlank(v.model) || PayloadBlank(v.model_ref) || PayloadCount(v.source_ids) == 0 || v.input_start < 0 ||
      v.input_start >= v.input_end || v.input_end > v.input_total || !PayloadInOrder(v.created_at, v.updated_at)) {
    return Error::New("knowledge compilation run requires exact manifest, model, sources, and timestamps");
  }
  TRY(PayloadCompilationInputs(v));
  TRY(PayloadCompilationState(v));
  // The end time may equal the last update but not precede it, so a later write to a finished run
  // must not move updated_at past finished_at.
  if (v.finished_at && v.finished_at->Before(v.updated_at))
    return Error::New("knowledge compilation run finished before its last update");
  if (v.cursor) {
    const CompilationCursor& c = *v.cursor;
    // The cursor's hash is computed again from its fields, so an edited field without a new hash
    // is caught. The manifest and watermark must be those of this run, and the next index must be
    // input_end: after a window from 0 to 40 the cursor points at 40, leaving no gap and no
    // overlap.
    if (!validHash(c.cursor_hash) || c.cursor_hash != compilationCursorHash(c) || c.manifest_hash != v.manifest_hash ||
        c.source_watermark != v.source_watermark || c.next_input_index != v.input_end) {
      return Error::New("knowledge compilation run cursor is invalid");
    }
  }
  return {};
}

Error validateKnowledgeCompilationReceipt(const KnowledgeCompilationReceipt& v) {
  // Cast to a signed type so that it can be added to the signed counters below.
  const int64_t failed = static_cast<int64_t>(v.failed_units.size());
  // Each unit is either processed or failed: with 10 units and 2 failed ones, processed_units must
  // be 8. The counters for pages, claims and relations may all be 0, while the total may not.
  if (PayloadBlank(v.run_id) || PayloadBlank(v.operation_id) || !validHash(v.change_set_hash) ||
      (v.status != "committed" && v.status != "partial_coverage") || v.pages_created < 0 || v.pages_updated < 0 ||
      v.pages_unchanged < 0 || v.pages_skipped < 0 || v.claims_committed < 0 || v.relations_committed < 0 ||
      PayloadCount(v.source_ids) == 0 || v.processed_units < 0 || v.total_units <= 0 ||
      v.total_units != v.processed_units + failed || PayloadBlank(v.provider) || PayloadBlank(v.model) ||
      v.committed_sequence == 0 || !PayloadSet(v.committed_at)) {
    return Error::New("compilation receipt has invalid identity, status, coverage, model, counts, or commit");
  }
  return {};
}

Error validateCompilationRollback(const CompilationRollback& v) {
  // The rollback time and the rollback operation id are present together or absent together: a
  // record with neither describes a rollback not yet carried out, and one with a single field is
  // refused.
  if (PayloadBlank(v.run_id) || PayloadBlank(v.receipt_id) || PayloadBlank(v.compilation_operation_id) ||
      PayloadCountOf(v.objects) == 0 || !PayloadSet(v.created_at) ||
      v.rolled_back_at.has_value() != !PayloadBlank(v.rollback_operation_id)) {
    return Error::New("compilation rollback has invalid identity, objects, or lifecycle");
  }
  // The keys are built on the fly, so this set owns its strings instead of holding views.
  std::set<std::string> seen;
  for (const CompilationRollbackObject& o : *v.objects) {
    // An object the compilation created had no earlier value, so previous must be empty. For a
    // changed object previous must hold valid JSON, as there would otherwise be nothing to
    // restore.
    const bool previous_ok = o.created ? o.previous.empty() : (!o.previous.empty() && PayloadValidJSON(o.previous.bytes));
    // The NUL between type and id keeps joined keys apart: "claim" with "_conflict1" and
    // "claim_conflict" with "1" would otherwise give the same text. The type is checked first, and
    // no supported name contains a NUL. Receipts and rollbacks are themselves refused as objects
    // to roll back.
    if (!IsSupportedObjectType(o.type) || validateIdentifier(o.id) || !validHash(o.applied_hash) ||
        !seen.insert(o.type + std::string(1, '\0') + o.id).second || o.type == "compilation_receipt" ||
        o.type == "compilation_rollback" || !previous_ok) {
      return Error::New("compilation rollback contains an invalid object observation");
    }
  }
  return {};
}

}  // namespace kestrune::knowledge
