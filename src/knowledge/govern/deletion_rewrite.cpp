/*
 * Builds the records that remain when some of the objects they refer to are deleted. Each
 * rewriteSurviving function copies a stored record, drops the ids found in the closure and returns
 * the copy, so nothing is written to a store here. For items, claims and pages not marked
 * user_authored, the text is also rebuilt from surviving sources, evidence or claims. Ids are
 * filtered first, because the title, text and support helpers work from the filtered lists.
 */
#include "knowledge/govern/deletion_rewrite.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::govern {
namespace {

constexpr std::string_view kUserAuthored = "user_authored";
constexpr std::string_view kPieceSeparator = "\n\n";

bool isDeleted(const DeletionClosureSet& closure, const std::string& id) {
  return closure.contains(id);
}

// An absent list stays absent, while a present one may become empty; the two remain
// distinguishable.
void filterOptional(const DeletionClosureSet& closure, std::optional<std::vector<std::string>>& ids) {
  if (ids) *ids = withoutDeleted(*ids, closure);
}

// The pointer refers into the index itself, so it is good only while that entry stays in place; an
// unknown id gives nullptr.
template <class Record>
const Record* findRecord(const RecordIndex<Record>& index, const std::string& id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &it->second;
}

// A superseding object that is deleted no longer supersedes: the survivor is current again.
template <class Record>
void dropDeletedSupersession(const DeletionClosureSet& closure, Record& r) {
  // With no superseding id there is nothing to undo, so validity_state keeps its stored value, as
  // it does when the superseding object survives.
  if (r.superseded_by.empty() || !isDeleted(closure, r.superseded_by)) return;
  r.superseded_by.clear();
  r.validity_state = "current";
}

}  // namespace

// An empty list gives false: a record that never named any ids does not count as having lost them
// all.
bool allDeleted(std::span<const std::string> ids, const DeletionClosureSet& closure) {
  return !ids.empty() &&
         std::ranges::all_of(ids, [&](const std::string& id) { return isDeleted(closure, id); });
}

// Keeps the order and any duplicates of the input, which matters because titles and joined text
// follow id order.
std::vector<std::string> withoutDeleted(std::span<const std::string> ids, const DeletionClosureSet& closure) {
  std::vector<std::string> kept;
  for (const std::string& id : ids) {
    if (!isDeleted(closure, id)) kept.push_back(id);
  }
  return kept;
}

// Counts distinct lineages, not sources: three sources with lineages A, A and B give
// "multi_lineage", two that share A give "single_lineage". Ids missing from the index add nothing,
// so a list of unknown ids is "unsupported", like an empty one.
std::string supportForSources(std::span<const std::string> source_ids, const RecordIndex<Source>& sources) {
  std::unordered_set<std::string> lineages;
  for (const std::string& id : source_ids) {
    if (const Source* src = findRecord(sources, id)) lineages.insert(src->lineage_id);
  }
  if (lineages.size() >= 2) return "multi_lineage";
  if (lineages.size() == 1) return "single_lineage";
  return "unsupported";
}

// The first source in list order with a non-blank title wins. The closure is not consulted, so
// callers pass ids that are already filtered.
std::string survivingKnowledgeTitle(std::span<const std::string> source_ids,
                                    const RecordIndex<Source>& sources, std::string_view fallback) {
  for (const std::string& id : source_ids) {
    const Source* src = findRecord(sources, id);
    if (src && !strings::IsBlank(src->title)) return src->title;
  }
  return std::string(fallback);
}

// Cuts each surviving span out of its snapshot and joins the pieces in evidence order. Spans that
// are deleted, unknown or out of range are skipped, so the result can be empty.
std::string survivingEvidenceText(std::span<const std::string> evidence_ids,
                                  const RecordIndex<EvidenceSpan>& spans,
                                  const RecordIndex<Snapshot>& snapshots, const DeletionClosureSet& closure) {
  std::vector<std::string> pieces;
  for (const std::string& id : evidence_ids) {
    if (isDeleted(closure, id)) continue;
    const EvidenceSpan* span = findRecord(spans, id);
    // A span can be outside the closure while its snapshot is inside it; its text must then go as
    // well.
    if (!span || isDeleted(closure, span->snapshot_id)) continue;
    const Snapshot* snap = findRecord(snapshots, span->snapshot_id);
    if (!snap) continue;
    // A range outside the content is stale evidence, not something to clamp.
    if (span->start < 0 || span->start > span->end || span->end > static_cast<int64_t>(snap->content.size()))
      continue;
    // The range check above makes the casts and substr valid. Offsets are bytes with an exclusive
    // end: in content of size 10, the range 4 to 10 yields six bytes, while 4 to 11 was skipped.
    std::string piece = strings::Trimmed(
        std::string_view(snap->content)
            .substr(static_cast<size_t>(span->start), static_cast<size_t>(span->end - span->start)));
    // Compared after trimming, so spans that differ only in surrounding whitespace appear once, at
    // the first position. A span with start equal to end passes the range check and is dropped
    // here.
    if (piece.empty() || std::ranges::find(pieces, piece) != pieces.end()) continue;
    pieces.push_back(std::move(piece));
  }
  return strings::Join(pieces, kPieceSeparator);
}

// Values are taken exactly as the index holds them. A page built against claims that have not been
// rewritten yet would carry their old text.
std::string survivingClaimText(std::span<const std::string> claim_ids, const RecordIndex<Claim>& claims) {
  std::vector<std::string> values;
  for (const std::string& id : claim_ids) {
    if (const Claim* claim = findRecord(claims, id)) values.push_back(claim->value);
  }
  return strings::Join(uniqueStrings(values), kPieceSeparator);
}

// Collects evidence ids without checking the closure, so the claims in the index must already have
// theirs filtered.
std::vector<std::string> survivingPageEvidence(std::span<const std::string> claim_ids,
                                               const RecordIndex<Claim>& claims) {
  std::vector<std::string> evidence;
  for (const std::string& id : claim_ids) {
    if (const Claim* claim = findRecord(claims, id)) {
      evidence.insert(evidence.end(), claim->evidence_ids.begin(), claim->evidence_ids.end());
    }
  }
  return uniqueStrings(evidence);
}

KnowledgeItem rewriteSurvivingItem(const KnowledgeItem& stored, const DeletionRewriteScope& scope) {
  KnowledgeItem item = stored;
  item.source_ids = withoutDeleted(item.source_ids, *scope.closure);
  item.evidence_ids = withoutDeleted(item.evidence_ids, *scope.closure);
  item.derivation_id.clear();
  dropDeletedSupersession(*scope.closure, item);
  // User-authored wording is kept; for other items the old title, body, summary and tags may
  // derive from deleted sources, so they are replaced or cleared.
  if (item.assertion_state != kUserAuthored) {
    item.title = survivingKnowledgeTitle(item.source_ids, *scope.sources, kSurvivingItemTitle);
    item.body = survivingEvidenceText(item.evidence_ids, *scope.spans, *scope.snapshots, *scope.closure);
    item.summary = capture::summarizeLiteral(item.body);
    item.tags.clear();
  }
  // Recomputed for user-authored items too, since their sources may have shrunk even though their
  // text stands.
  item.support_state = supportForSources(item.source_ids, *scope.sources);
  item.updated_at = scope.now;
  return item;
}

Claim rewriteSurvivingClaim(const Claim& stored, const DeletionRewriteScope& scope) {
  Claim claim = stored;
  claim.source_ids = withoutDeleted(claim.source_ids, *scope.closure);
  claim.evidence_ids = withoutDeleted(claim.evidence_ids, *scope.closure);
  claim.derivation_id.clear();
  dropDeletedSupersession(*scope.closure, claim);
  if (claim.assertion_state != kUserAuthored) {
    claim.subject = survivingKnowledgeTitle(claim.source_ids, *scope.sources, kSurvivingClaimSubject);
    claim.predicate = std::string(kSurvivingClaimPredicate);
    claim.value = survivingEvidenceText(claim.evidence_ids, *scope.spans, *scope.snapshots, *scope.closure);
    claim.qualifiers.clear();
    // A user-authored claim keeps its wording, but is archived if it is active with no evidence
    // left. Other lifecycle states are unchanged.
    claim.speaker_roles.clear();
  } else if (claim.evidence_ids.empty() && claim.lifecycle_state == "active") {
    claim.lifecycle_state = "archived";
  }
  claim.support_state = supportForSources(claim.source_ids, *scope.sources);
  claim.updated_at = scope.now;
  return claim;
}

// The id depends on the page and its surviving source and claim ids, in order, and not on the time
// or body. Repeating the rewrite with the same survivors therefore passes the same inputs to
// stableID.
std::string deletionRevisionID(std::string_view page_id, std::span<const std::string> source_ids,
                               std::span<const std::string> claim_ids) {
  const std::string sources =
      strings::Join(std::vector<std::string>(source_ids.begin(), source_ids.end()), ":");
  const std::string claims = strings::Join(std::vector<std::string>(claim_ids.begin(), claim_ids.end()), ":");
  return stableID("revision", {"deletion-redaction", page_id, sources, claims});
}

// Returns the page with a new first revision that has no parent, so it links to no earlier text.
// The revision copies the page's fields and must be built after they are rewritten.
SurvivingPage rewriteSurvivingPage(const WikiPage& stored, const DeletionRewriteScope& scope) {
  WikiPage page = stored;
  page.source_ids = withoutDeleted(page.source_ids, *scope.closure);
  page.claim_ids = withoutDeleted(page.claim_ids, *scope.closure);
  page.entity_ids = withoutDeleted(page.entity_ids, *scope.closure);
  page.last_lint_report_id.clear();
  if (page.assertion_state != kUserAuthored) {
    page.title = survivingKnowledgeTitle(page.source_ids, *scope.sources, kSurvivingItemTitle);
    page.body = survivingClaimText(page.claim_ids, *scope.claims);
    page.summary = capture::summarizeLiteral(page.body);
    page.tags.clear();
  }
  page.support_state = supportForSources(page.source_ids, *scope.sources);
  page.conflict_state = "clear";
  page.updated_at = scope.now;

  WikiRevision rev{
      .id = deletionRevisionID(page.id, page.source_ids, page.claim_ids),
      .page_id = page.id,
      .parent_revision_id = "",
      .revision = 1,
      .title = page.title,
      .summary = page.summary,
      .body = page.body,
      .tags = page.tags,
      .source_ids = page.source_ids,
      .evidence_ids = survivingPageEvidence(page.claim_ids, *scope.claims),
      .derivation_id = "",
      .schema_id = page.schema_id,
      .compiler_mode = std::string(kDeletionRedactionMode),
      .editor = std::string(kDeletionRedactionEditor),
      .change_summary = std::string(kDeletionRedactionSummary),
      .created_at = scope.now,
  };
  // The page now points at the returned revision, so the two belong together when stored.
  page.current_revision_id = rev.id;
  return {std::move(page), std::move(rev)};
}

KnowledgeSet rewriteSurvivingSet(const KnowledgeSet& stored, const DeletionRewriteScope& scope) {
  KnowledgeSet set = stored;
  const DeletionClosureSet& closure = *scope.closure;
  // Only the id lists change; a pinned or materialized list may end up empty, and the set is still
  // returned.
  for (auto* list :
       {&set.pinned_item_ids, &set.pinned_page_ids, &set.source_ids, &set.materialized_object_ids,
        &set.materialized_claim_ids, &set.materialized_evidence_ids}) {
    *list = withoutDeleted(*list, closure);
  }
  set.updated_at = scope.now;
  return set;
}

Entity rewriteSurvivingEntity(const Entity& stored, const DeletionRewriteScope& scope) {
  Entity entity = stored;
  entity.source_ids = withoutDeleted(entity.source_ids, *scope.closure);
  entity.updated_at = scope.now;
  return entity;
}

// Only evidence ids are filtered; unlike the other rewrites that take a scope, this one sets no
// update time.
Relation rewriteSurvivingRelation(const Relation& stored, const DeletionRewriteScope& scope) {
  Relation relation = stored;
  relation.evidence_ids = withoutDeleted(relation.evidence_ids, *scope.closure);
  return relation;
}

ClaimConflict rewriteSurvivingConflict(const ClaimConflict& stored, const DeletionRewriteScope& scope) {
  ClaimConflict conflict = stored;
  filterOptional(*scope.closure, conflict.claim_ids);
  filterOptional(*scope.closure, conflict.evidence_ids);
  conflict.updated_at = scope.now;
  return conflict;
}

PolicyGrant rewriteSurvivingGrant(const PolicyGrant& stored, Time revoked_at) {
  PolicyGrant grant = stored;
  // An earlier revocation time is kept, so applying this twice does not move it.
  if (!grant.revoked_at) grant.revoked_at = revoked_at;
  return grant;
}

}  // namespace kestrune::knowledge::govern
