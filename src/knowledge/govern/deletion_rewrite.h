// The rewritten form of the objects that outlive a deletion but referred to what it
// removes: their lists lose the deleted ids, texts derived from deleted material are
// rebuilt from the evidence and claims that remain, support is counted again, pages
// get a fresh redaction revision and grants over a deleted source are revoked. The
// closure (which survivors, in which order, as which upserts) is the caller's; these
// functions are pure apart from the grant's revocation time.
//
//   DeletionRewriteScope scope{.closure = &closure, .sources = &sources, ..., .now = now};
//   KnowledgeItem item = rewriteSurvivingItem(stored, scope);
//   Claim claim = rewriteSurvivingClaim(stored_claim, scope);
//   claims[claim.id] = claim;  // page texts are built from the rewritten claims
//   auto [page, revision] = rewriteSurvivingPage(stored_page, scope);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/timeutil.h"
#include "i18n/shown.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// Ids of every object a deletion removes.
using DeletionClosureSet = std::unordered_set<std::string>;

template <class Record>
using RecordIndex = std::unordered_map<std::string, Record>;

// Fixed texts of rewritten survivors.
inline constexpr std::string_view kSurvivingItemTitle = i18n::text::kStoredSurvivingTitle.zh;
inline constexpr std::string_view kSurvivingClaimSubject = i18n::text::kStoredSurvivingSubject.zh;
inline constexpr std::string_view kSurvivingClaimPredicate = i18n::text::kStoredSurvivingPredicate.zh;
inline constexpr std::string_view kDeletionRedactionMode = "deletion_redaction";
inline constexpr std::string_view kDeletionRedactionEditor = "kestrune-deletion";
inline constexpr std::string_view kDeletionRedactionSummary = i18n::text::kStoredDeletionNote.zh;

// Whether any id is deleted is the service's anyDeleted (knowledge/service.h).
// Whether ids holds at least one id and every one is deleted.
bool allDeleted(std::span<const std::string> ids, const DeletionClosureSet& closure);
// The ids that are not deleted, in their order, repeats kept.
std::vector<std::string> withoutDeleted(std::span<const std::string> ids, const DeletionClosureSet& closure);

// "multi_lineage" for two or more distinct lineages among the sources found,
// "single_lineage" for one, "unsupported" for none.
std::string supportForSources(std::span<const std::string> source_ids, const RecordIndex<Source>& sources);
// The stored title of the first source found whose title is not blank; fallback
// when there is none.
std::string survivingKnowledgeTitle(std::span<const std::string> source_ids,
                                    const RecordIndex<Source>& sources, std::string_view fallback);
// The trimmed texts of the surviving spans that fit inside their surviving
// snapshots, each distinct piece once, joined by a blank line.
std::string survivingEvidenceText(std::span<const std::string> evidence_ids,
                                  const RecordIndex<EvidenceSpan>& spans,
                                  const RecordIndex<Snapshot>& snapshots, const DeletionClosureSet& closure);
// The distinct trimmed values of the claims found, joined by a blank line.
std::string survivingClaimText(std::span<const std::string> claim_ids, const RecordIndex<Claim>& claims);
// The evidence ids of the claims found, claim after claim, each once.
std::vector<std::string> survivingPageEvidence(std::span<const std::string> claim_ids,
                                               const RecordIndex<Claim>& claims);

// What every rewrite of one deletion sees. The claim index must hold the rewritten
// claims before pages are rewritten.
struct DeletionRewriteScope {
  const DeletionClosureSet* closure = nullptr;
  const RecordIndex<Source>* sources = nullptr;
  const RecordIndex<Snapshot>* snapshots = nullptr;
  const RecordIndex<EvidenceSpan>* spans = nullptr;
  const RecordIndex<Claim>* claims = nullptr;
  // Taken once, before the first rewrite, so every survivor carries the same time.
  Time now;
};

KnowledgeItem rewriteSurvivingItem(const KnowledgeItem& item, const DeletionRewriteScope& scope);
// A user-authored claim left without evidence keeps its texts but is archived: an
// active claim must rest on evidence, and the user's words are never dropped.
Claim rewriteSurvivingClaim(const Claim& claim, const DeletionRewriteScope& scope);

struct SurvivingPage {
  WikiPage page;
  WikiRevision revision;
};
// The id of a page's redaction revision: the same surviving sources and claims
// always name the same revision.
std::string deletionRevisionID(std::string_view page_id, std::span<const std::string> source_ids,
                               std::span<const std::string> claim_ids);
// The page with its redaction revision, which becomes its current one.
SurvivingPage rewriteSurvivingPage(const WikiPage& page, const DeletionRewriteScope& scope);

KnowledgeSet rewriteSurvivingSet(const KnowledgeSet& set, const DeletionRewriteScope& scope);
Entity rewriteSurvivingEntity(const Entity& entity, const DeletionRewriteScope& scope);
Relation rewriteSurvivingRelation(const Relation& relation, const DeletionRewriteScope& scope);
ClaimConflict rewriteSurvivingConflict(const ClaimConflict& conflict, const DeletionRewriteScope& scope);
// Revoked at revoked_at (the moment of the rewrite, not the scope's time) unless it
// was revoked before; its sources and everything else stay as stored.
PolicyGrant rewriteSurvivingGrant(const PolicyGrant& grant, Time revoked_at);

}  // namespace kestrune::knowledge::govern
