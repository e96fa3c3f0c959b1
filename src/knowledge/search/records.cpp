/*
 * Maps the search request, response, plan, hit, conflict notice, usable page projection and index
 * status to and from JSON. One constexpr table per struct pairs each JSON key with a member and
 * says when the key may be left out; the macros at the end hand that table to the JSON and wire
 * registrations, so both share the same keys. A hit is the exception: its two JSON functions are
 * written out, because its body may be held outside the item.
 */
#include "knowledge/search/records.h"

#include "base/json_shape.h"
#include "base/json_table.h"

namespace kestrune::knowledge::search {

namespace {

// Limit is the one number here that may be left out, at 0. The two booleans carry no Omit mark, so
// a false is written as such. The time bounds use kAbsent, which goes by whether a bound is set,
// not by its value.
constexpr auto kSearchRequestFields = json::Fields(
    json::Field{"query", &SearchRequest::query}, json::Field{"scope", &SearchRequest::scope},
    json::Field{"projectId", &SearchRequest::project_id, json::Omit::kEmpty},
    json::Field{"sourceIds", &SearchRequest::source_ids, json::Omit::kEmpty},
    json::Field{"tags", &SearchRequest::tags, json::Omit::kEmpty},
    json::Field{"kinds", &SearchRequest::kinds, json::Omit::kEmpty},
    json::Field{"excludeTerms", &SearchRequest::exclude_terms, json::Omit::kEmpty},
    json::Field{"updatedAfter", &SearchRequest::updated_after, json::Omit::kAbsent},
    json::Field{"updatedBefore", &SearchRequest::updated_before, json::Omit::kAbsent},
    json::Field{"limit", &SearchRequest::limit, json::Omit::kZero},
    json::Field{"groupByLineage", &SearchRequest::group_by_lineage},
    json::Field{"includeConflicted", &SearchRequest::include_conflicted},
    json::Field{"cursor", &SearchRequest::cursor, json::Omit::kEmpty});

// held_body has no entry, so nothing driven by this table alone sees it; to_json adds it
// afterwards. The scores have no Omit mark: a hit with a lexicalScore of 0 still shows the key.
constexpr auto kSearchHitFields = json::Fields(
    json::Field{"item", &SearchHit::item}, json::Field{"objectId", &SearchHit::object_id},
    json::Field{"objectType", &SearchHit::object_type},
    json::Field{"wikiPage", &SearchHit::wiki_page, json::Omit::kAbsent},
    json::Field{"source", &SearchHit::source, json::Omit::kAbsent},
    json::Field{"evidence", &SearchHit::evidence, json::Omit::kAbsent},
    json::Field{"snapshotId", &SearchHit::snapshot_id, json::Omit::kEmpty},
    json::Field{"objectHash", &SearchHit::object_hash},
    json::Field{"lineageId", &SearchHit::lineage_id, json::Omit::kEmpty}, json::Field{"score", &SearchHit::score},
    json::Field{"lexicalScore", &SearchHit::lexical_score}, json::Field{"semanticScore", &SearchHit::semantic_score},
    json::Field{"metadataScore", &SearchHit::metadata_score}, json::Field{"excerpt", &SearchHit::excerpt},
    json::Field{"reasons", &SearchHit::reasons},
    json::Field{"claimIds", &SearchHit::claim_ids, json::Omit::kEmpty},
    json::Field{"evidenceIds", &SearchHit::evidence_ids, json::Omit::kEmpty});

// The projection tests compare whole marshalled plans from a full pass and from a current file,
// with only candidateCount set to 0 first. A new key whose value depends on which of the two paths
// answered would make them differ.
constexpr auto kSearchPlanFields = json::Fields(
    json::Field{"scope", &SearchPlan::scope}, json::Field{"projectId", &SearchPlan::project_id, json::Omit::kEmpty},
    json::Field{"knowledgeSetIds", &SearchPlan::knowledge_set_ids, json::Omit::kEmpty},
    json::Field{"expandedTerms", &SearchPlan::expanded_terms},
    json::Field{"appliedTags", &SearchPlan::applied_tags, json::Omit::kEmpty},
    json::Field{"excludedTerms", &SearchPlan::excluded_terms, json::Omit::kEmpty},
    json::Field{"candidateCount", &SearchPlan::candidate_count}, json::Field{"blockedCount", &SearchPlan::blocked_count},
    json::Field{"lineageDeduplicated", &SearchPlan::lineage_deduplicated},
    json::Field{"intent", &SearchPlan::intent}, json::Field{"requestedAll", &SearchPlan::requested_all},
    json::Field{"matchedCount", &SearchPlan::matched_count}, json::Field{"returnedCount", &SearchPlan::returned_count},
    json::Field{"truncated", &SearchPlan::truncated}, json::Field{"sourceCount", &SearchPlan::source_count},
    json::Field{"watermarkSequence", &SearchPlan::watermark_sequence},
    json::Field{"nextCursor", &SearchPlan::next_cursor, json::Omit::kEmpty},
    json::Field{"explanation", &SearchPlan::explanation});

constexpr auto kWikiConflictNoticeFields = json::Fields(
    json::Field{"conflictId", &WikiConflictNotice::conflict_id}, json::Field{"pageId", &WikiConflictNotice::page_id},
    json::Field{"subject", &WikiConflictNotice::subject}, json::Field{"predicate", &WikiConflictNotice::predicate},
    json::Field{"claimCount", &WikiConflictNotice::claim_count},
    json::Field{"evidenceCount", &WikiConflictNotice::evidence_count},
    json::Field{"message", &WikiConflictNotice::message});

// A search without matches still writes hits, while conflictNotices drops out when empty.
constexpr auto kSearchResponseFields = json::Fields(
    json::Field{"hits", &SearchResponse::hits}, json::Field{"plan", &SearchResponse::plan},
    json::Field{"conflictNotices", &SearchResponse::conflict_notices, json::Omit::kEmpty});

// usableClaimIds is marked kNull where the other lists have kEmpty, so an empty list and a null
// one are told apart. Giving it the mark of its neighbours would change which projections carry
// the key.
constexpr auto kWikiUsableProjectionFields = json::Fields(
    json::Field{"pageId", &WikiUsableProjection::page_id}, json::Field{"title", &WikiUsableProjection::title},
    json::Field{"summary", &WikiUsableProjection::summary, json::Omit::kEmpty},
    json::Field{"body", &WikiUsableProjection::body},
    json::Field{"usableClaimIds", &WikiUsableProjection::usable_claim_ids, json::Omit::kNull},
    json::Field{"disputedClaimIds", &WikiUsableProjection::disputed_claim_ids, json::Omit::kEmpty},
    json::Field{"conflictIds", &WikiUsableProjection::conflict_ids, json::Omit::kEmpty},
    json::Field{"conflictNotices", &WikiUsableProjection::conflict_notices, json::Omit::kEmpty},
    json::Field{"hasConflicts", &WikiUsableProjection::has_conflicts});

// Only the signature can be missing: a status that is not current still writes current as false,
// along with its version and documentCount.
constexpr auto kSearchIndexStatusFields = json::Fields(
    json::Field{"version", &SearchIndexStatus::version},
    json::Field{"signature", &SearchIndexStatus::signature, json::Omit::kEmpty},
    json::Field{"current", &SearchIndexStatus::current},
    json::Field{"documentCount", &SearchIndexStatus::document_count});

}  // namespace

KESTRUNE_JSON_RECORD(SearchRequest, kSearchRequestFields, "SearchRequest")
KESTRUNE_WIRE_REQUEST(SearchRequest, kSearchRequestFields, "KnowledgeSearchRequest");
// Written by hand for the body a hit may share with its document, which goes where the
// item's own body stands, so the bytes are those of a hit holding its own copy.
void to_json(Json& j, const SearchHit& v) {
  // Must come first: it fills j from the table, including the item object that the next step
  // changes.
  json::Encode(j, v, kSearchHitFields);
  // Replaces whatever body the item itself gave. With held_body unset, the item's own body stands.
  if (v.held_body) j["item"]["body"] = *v.held_body;
}
Error FromJson(const Json& j, SearchHit* out) {
  // Reads through the table alone, so a body written from held_body comes back as part of the item
  // and held_body is not filled. Sharing does not survive a round trip, but the text does.
  return json::Decode(j, out, kSearchHitFields, "SearchHit");
}
// SearchHit gets no KESTRUNE_JSON_RECORD line, only a wire one, as its to_json and FromJson are
// defined above.
KESTRUNE_JSON_RECORD(SearchPlan, kSearchPlanFields, "SearchPlan")
KESTRUNE_JSON_RECORD(WikiConflictNotice, kWikiConflictNoticeFields, "WikiConflictNotice")
KESTRUNE_WIRE_RECORD(SearchHit, kSearchHitFields, "KnowledgeSearchHit");
KESTRUNE_WIRE_RECORD(WikiConflictNotice, kWikiConflictNoticeFields, "KnowledgeConflictNotice");
KESTRUNE_JSON_RECORD(SearchResponse, kSearchResponseFields, "SearchResponse")
KESTRUNE_WIRE_RECORD(SearchResponse, kSearchResponseFields, "KnowledgeSearchResponse");
KESTRUNE_JSON_RECORD(WikiUsableProjection, kWikiUsableProjectionFields, "WikiUsableProjection")
KESTRUNE_JSON_RECORD(SearchIndexStatus, kSearchIndexStatusFields, "SearchIndexStatus")

}  // namespace kestrune::knowledge::search
