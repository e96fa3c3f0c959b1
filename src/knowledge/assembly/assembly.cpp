#include "knowledge/assembly/assembly.h"

#include "knowledge/capture/hooks.h"
#include "knowledge/govern/deletion_jobs.h"
#include "knowledge/govern/set_evaluation.h"
#include "knowledge/search/ai_synthesis.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/search/wiki.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::knowledge::assembly {

namespace {

// A page of a knowledge set's search as ranked search answers it.
Result<SetSearchPage> SetSearch(Service& service, const SetSearchRequest& request) {
  search::SearchRequest r;
  r.query = request.query;
  r.scope = request.scope;
  r.project_id = request.project_id;
  r.source_ids = request.source_ids;
  r.exclude_terms = request.exclude_terms;
  r.limit = request.limit;
  r.cursor = request.cursor;
  search::SearchResponse response = TRY(search::Search(service, r));
  SetSearchPage page;
  page.watermark_sequence = response.plan.watermark_sequence;
  page.matched_count = response.plan.matched_count;
  page.next_cursor = std::move(response.plan.next_cursor);
  page.hits.reserve(response.hits.size());
  for (search::SearchHit& hit : response.hits) {
    page.hits.push_back({.object_id = std::move(hit.object_id),
                         .claim_ids = std::move(hit.claim_ids),
                         .evidence_ids = std::move(hit.evidence_ids),
                         .item_evidence_ids = std::move(hit.item.evidence_ids)});
  }
  return page;
}

}  // namespace

ServiceHooks Hooks() {
  ServiceHooks hooks;
  // Capture's span detector binds the classifier as it is when capture fills its hooks.
  hooks.classify_sensitive_text = vault::ClassifySensitiveText;
  capture::FillServiceHooks(hooks);
  hooks.list_wiki_pages = search::ListWikiPages;
  hooks.latest_wiki_lint_report = search::LatestWikiLintReport;
  hooks.project_usable_wiki = [](const std::map<std::string, Claim, std::less<>>& claims,
                                 std::span<const ClaimConflict> conflicts, const WikiPage& page) {
    return search::projectUsableWiki(page, claims, conflicts).usable_claim_ids;
  };
  hooks.search_projection_watermark = search::searchProjectionWatermark;
  hooks.search = SetSearch;
  hooks.begin_search_projection_read = search::beginSearchProjectionRead;
  hooks.schedule_continuous_set_refresh = govern::scheduleContinuousKnowledgeSetRefresh;
  hooks.purge_search_projection = search::purgeManagedSearchProjection;
  hooks.resume_pending_deletions = govern::resumePendingDeletions;
  hooks.resolve_ai_wiki_synthesis = [](const Context& ctx, Service& service, std::string_view id,
                                       bool accept) -> Result<std::optional<Candidate>> {
    search::AIWikiSynthesisResult r = TRY(search::ResolveAIWikiSynthesis(ctx, service, id, accept));
    return r.candidate;
  };
  return hooks;
}

Result<std::unique_ptr<Service>> OpenService(std::string_view state_dir) {
  std::unique_ptr<Store> store = TRY(OpenForStateDir(state_dir));
  return OpenService(std::move(store));
}

Result<std::unique_ptr<Service>> OpenService(std::unique_ptr<Store> store) {
  return NewService(std::move(store), Hooks());
}

}  // namespace kestrune::knowledge::assembly
