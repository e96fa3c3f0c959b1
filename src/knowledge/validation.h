// The payload rules: no object enters the store unless its payload is one JSON value
// that decodes into the record of its type, carries the id it is stored under, and
// keeps its type's rules. The check looks at one object alone and repairs nothing;
// rules that span objects are the store invariants (knowledge/invariants.h).
//
//   TRY(knowledge::validateObjectPayload("claim", id, payload));
//   // "claim/claim-1: claim requires pageId, subject, predicate, and value"
#pragma once

#include <string_view>

#include "base/error.h"
#include "knowledge/records.h"

namespace kestrune::knowledge {

// The whole check, in order: "%s/%s has invalid JSON" (type, id) when payload is not
// one JSON value, before the type is looked at; then, wrapped as "%s/%s: %w", either
// "unsupported object type %q", the decoder's error, "payload id %q does not match
// object id %q" (the payload's id trimmed, id as given) or the first rule of the type
// that fails. The payload null decodes to the empty record.
Error validateObjectPayload(std::string_view type, std::string_view id, std::string_view payload);

// The rules of one record each, with the messages of the payload rules; the first
// rule that fails decides.
Error validateSource(const Source& v);
Error validateSnapshot(const Snapshot& v);
Error validateEvidenceSpan(const EvidenceSpan& v);
Error validateKnowledgeItem(const KnowledgeItem& v);
Error validateWikiPage(const WikiPage& v);
Error validateWikiRevision(const WikiRevision& v);
Error validateClaim(const Claim& v);
Error validateEntity(const Entity& v);
Error validateRelation(const Relation& v);
Error validateDerivationRun(const DerivationRun& v);
Error validateClaimConflict(const ClaimConflict& v);
Error validateAliasRule(const AliasRule& v);
Error validateKnowledgeSchema(const KnowledgeSchema& v);
Error validateKnowledgeEvent(const KnowledgeEvent& v);
Error validateWikiLintReport(const WikiLintReport& v);
Error validateKnowledgeSet(const KnowledgeSet& v);
Error validateCandidate(const Candidate& v);
Error validateContextReceipt(const ContextReceipt& v);
Error validatePolicyGrant(const PolicyGrant& v);
Error validatePolicyDecision(const PolicyDecision& v);
Error validateDeletionJob(const DeletionJob& v);
Error validateMigrationJournal(const MigrationJournal& v);
// Also called by the recorder of raw model responses before it commits.
Error validateAIRawAudit(const AIRawAudit& v);
// The compilation-run rules, the cursor checked through compilationCursorHash.
Error validateKnowledgeCompilationRun(const KnowledgeCompilationRun& v);
Error validateKnowledgeCompilationReceipt(const KnowledgeCompilationReceipt& v);
Error validateCompilationRollback(const CompilationRollback& v);

// "managed source asset metadata is invalid" unless the id passes
// validateIdentifier and begins with "asset-", the media type is not blank, the
// size is 1 byte to 64 MiB and the digest is 64 hex digits in either case.
Error validateManagedSourceAsset(const ManagedSourceAsset& asset);

// "has an unsupported state" unless each of the five states is in its set.
Error validateKnowledgeStates(std::string_view assertion, std::string_view support, std::string_view conflict,
                              std::string_view validity, std::string_view lifecycle);

// Whether role, trimmed and lower-cased, is "user", "assistant", "system" or "tool",
// or "mixed" where allow_mixed says so.
bool validKnowledgeSpeakerRole(std::string_view role, bool allow_mixed);

}  // namespace kestrune::knowledge
