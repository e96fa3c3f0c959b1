// The records knowledge search exchanges with its callers (the desktop sends and
// receives them as JSON): the request, its hits, the plan that explains what was
// searched, the usable view of a wiki page with its conflict notices, and the status
// of the persistent search projection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "knowledge/records.h"

namespace kestrune::knowledge::search {

inline constexpr std::string_view kScopeCurrentProject = "current_project";
inline constexpr std::string_view kScopeAllKnowledge = "all_knowledge";
inline constexpr std::string_view kScopeSelectedSources = "selected_sources";

struct SearchRequest {
  std::string query;
  std::string scope;
  std::string project_id;
  std::vector<std::string> source_ids;
  std::vector<std::string> tags;
  std::vector<std::string> kinds;
  std::vector<std::string> exclude_terms;
  std::optional<Time> updated_after;
  std::optional<Time> updated_before;
  int64_t limit = 0;
  bool group_by_lineage = false;
  bool include_conflicted = false;
  std::string cursor;
};
void to_json(Json& j, const SearchRequest& v);
Error FromJson(const Json& j, SearchRequest* out);

struct SearchHit {
  // A hit found in a held document shares that document's body instead of copying it
  // into item (a body can run to megabytes, and a page of hits is made on every
  // search): item.body is then empty and held_body the body. Body() reads either, and
  // the hit's JSON carries the body in item as ever.
  KnowledgeItem item;
  std::shared_ptr<const std::string> held_body;
  const std::string& Body() const { return held_body ? *held_body : item.body; }
  std::string object_id;
  std::string object_type;
  std::optional<WikiPage> wiki_page;
  std::optional<Source> source;
  std::optional<EvidenceSpan> evidence;
  std::string snapshot_id;
  std::string object_hash;
  std::string lineage_id;
  double score = 0;
  double lexical_score = 0;
  double semantic_score = 0;
  double metadata_score = 0;
  std::string excerpt;
  std::vector<std::string> reasons;
  std::vector<std::string> claim_ids;
  std::vector<std::string> evidence_ids;
};
void to_json(Json& j, const SearchHit& v);
Error FromJson(const Json& j, SearchHit* out);

struct SearchPlan {
  std::string scope;
  std::string project_id;
  std::vector<std::string> knowledge_set_ids;
  std::vector<std::string> expanded_terms;
  std::vector<std::string> applied_tags;
  std::vector<std::string> excluded_terms;
  int64_t candidate_count = 0;
  int64_t blocked_count = 0;
  int64_t lineage_deduplicated = 0;
  std::string intent;
  bool requested_all = false;
  int64_t matched_count = 0;
  int64_t returned_count = 0;
  bool truncated = false;
  int64_t source_count = 0;
  uint64_t watermark_sequence = 0;
  std::string next_cursor;
  std::string explanation;
};
void to_json(Json& j, const SearchPlan& v);
Error FromJson(const Json& j, SearchPlan* out);

struct WikiConflictNotice {
  std::string conflict_id;
  std::string page_id;
  std::string subject;
  std::string predicate;
  int64_t claim_count = 0;
  int64_t evidence_count = 0;
  std::string message;

  bool operator==(const WikiConflictNotice&) const = default;
};
void to_json(Json& j, const WikiConflictNotice& v);
Error FromJson(const Json& j, WikiConflictNotice* out);

struct SearchResponse {
  std::vector<SearchHit> hits;
  SearchPlan plan;
  std::vector<WikiConflictNotice> conflict_notices;
};
void to_json(Json& j, const SearchResponse& v);
Error FromJson(const Json& j, SearchResponse* out);

// The view of one wiki page that may be handed on as settled knowledge.
struct WikiUsableProjection {
  std::string page_id;
  std::string title;
  std::string summary;
  std::string body;
  std::vector<std::string> usable_claim_ids;
  std::vector<std::string> disputed_claim_ids;
  std::vector<std::string> conflict_ids;
  std::vector<WikiConflictNotice> conflict_notices;
  bool has_conflicts = false;

  bool operator==(const WikiUsableProjection&) const = default;
};
void to_json(Json& j, const WikiUsableProjection& v);
Error FromJson(const Json& j, WikiUsableProjection* out);

struct SearchIndexStatus {
  int64_t version = 0;
  std::string signature;
  bool current = false;
  int64_t document_count = 0;
};
void to_json(Json& j, const SearchIndexStatus& v);
Error FromJson(const Json& j, SearchIndexStatus* out);

}  // namespace kestrune::knowledge::search
