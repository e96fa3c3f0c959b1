#include "knowledge/search/wiki.h"

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/helpers.h"
#include "knowledge/search/terms.h"
#include "knowledge/text_quality.h"

namespace kestrune::knowledge::search {

namespace {

bool WikiPageListed(const WikiPage& page, const ListOptions& options,
                    const std::unordered_set<std::string>& barrier,
                    const std::map<std::string, Source, std::less<>>& sources,
                    const std::map<std::string, TextQualityAssessment>& unreliable) {
  if (barrier.contains(page.id) || anyDeleted(page.source_ids, barrier)) return false;
  if (!sourcesAuthorizedForSearch(page.source_ids, sources)) return false;
  if (!sourcesTextQualityEligible(page.source_ids, unreliable)) return false;
  if (page.lifecycle_state == "draft") return false;
  if (page.lifecycle_state == "archived" && !options.include_archived) return false;
  if (page.lifecycle_state == "trashed" && !options.include_trashed) return false;
  if (!options.project_id.empty() &&
      std::find(page.project_ids.begin(), page.project_ids.end(), options.project_id) == page.project_ids.end()) {
    return false;
  }
  return true;
}

std::string ClaimStatementLine(const Claim& c) {
  return "- " + strings::Trimmed(c.subject + " " + c.predicate + " " + c.value);
}

bool WikiDisputed(const Claim& c) {
  return c.conflict_state == "suspected" || c.conflict_state == "confirmed_conflict";
}

// The notice of conflict for the page's disputed claims; claim_count 0 when the
// conflict names none of them.
WikiConflictNotice WikiNoticeFor(const WikiPage& page, const ClaimsByID& claims, const ClaimConflict& conflict,
                                 const std::unordered_set<std::string>& disputed) {
  WikiConflictNotice notice;
  notice.conflict_id = conflict.id;
  notice.page_id = page.id;
  for (const std::string& id : conflict.claim_ids.value_or(std::vector<std::string>{})) {
    if (!disputed.contains(id)) continue;
    auto it = claims.find(id);
    if (it == claims.end()) continue;
    const Claim& c = it->second;
    if (notice.subject.empty()) {
      notice.subject = c.subject;
      notice.predicate = c.predicate;
    } else {
      if (normalizeText(notice.subject) != normalizeText(c.subject)) notice.subject = page.title;
      if (normalizeText(notice.predicate) != normalizeText(c.predicate)) notice.predicate = "相关陈述";
    }
    ++notice.claim_count;
  }
  notice.evidence_count =
      static_cast<int64_t>(uniqueStrings(conflict.evidence_ids.value_or(std::vector<std::string>{})).size());
  notice.message = std::string(kConflictNoticeMessage);
  return notice;
}

bool WikiStringsIntersect(std::span<const std::string> a, std::span<const std::string> b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

bool WikiContainsAllFold(std::span<const std::string> have, std::span<const std::string> want) {
  return std::all_of(want.begin(), want.end(), [&](const std::string& w) { return capture::containsFold(have, w); });
}

}  // namespace

Result<std::vector<WikiPage>> ListWikiPages(Service& service, const ListOptions& options) {
  std::vector<WikiPage> pages = TRY(listDecoded<WikiPage>(service.store(), "wiki_page"));
  std::unordered_set<std::string> barrier = TRY(service.blockedObjectIDs());
  std::vector<Source> sources = TRY(listDecoded<Source>(service.store(), "source"));
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(service.store(), "snapshot"));
  const auto by_id = indexByID<Source>(sources);
  const auto unreliable = unreliablePDFSourceIDs(sources, snapshots);
  std::erase_if(pages, [&](const WikiPage& p) { return !WikiPageListed(p, options, barrier, by_id, unreliable); });
  std::stable_sort(pages.begin(), pages.end(), [](const WikiPage& a, const WikiPage& b) {
    if (!a.updated_at.Equal(b.updated_at)) return a.updated_at.After(b.updated_at);
    return a.id < b.id;
  });
  return pages;
}

WikiUsableProjection projectUsableWiki(const WikiPage& page, const ClaimsByID& claims,
                                       std::span<const ClaimConflict> conflicts) {
  WikiUsableProjection out;
  out.page_id = page.id;
  out.title = page.title;
  std::vector<const Claim*> usable;
  std::unordered_set<std::string> disputed;
  for (const std::string& id : page.claim_ids) {
    auto it = claims.find(id);
    if (it == claims.end() || it->second.page_id != page.id) continue;
    const Claim& c = it->second;
    if (c.lifecycle_state != "active" || c.validity_state != "current") continue;
    if (WikiDisputed(c)) {
      out.disputed_claim_ids.push_back(id);
      disputed.insert(id);
    } else {
      usable.push_back(&c);
    }
  }
  std::stable_sort(usable.begin(), usable.end(), [](const Claim* a, const Claim* b) { return a->id < b->id; });
  std::sort(out.disputed_claim_ids.begin(), out.disputed_claim_ids.end());
  std::vector<std::string> lines;
  for (const Claim* c : usable) {
    out.usable_claim_ids.push_back(c->id);
    lines.push_back(ClaimStatementLine(*c));
  }
  out.body = strings::Join(lines, "\n");
  if (!out.body.empty()) out.summary = capture::summarizeLiteral(out.body);
  for (const ClaimConflict& conflict : conflicts) {
    WikiConflictNotice notice = WikiNoticeFor(page, claims, conflict, disputed);
    if (notice.claim_count == 0) continue;
    out.conflict_ids.push_back(conflict.id);
    out.conflict_notices.push_back(std::move(notice));
  }
  std::sort(out.conflict_ids.begin(), out.conflict_ids.end());
  std::stable_sort(out.conflict_notices.begin(), out.conflict_notices.end(),
                   [](const WikiConflictNotice& a, const WikiConflictNotice& b) { return a.conflict_id < b.conflict_id; });
  out.has_conflicts = !out.disputed_claim_ids.empty() || !out.conflict_ids.empty();
  return out;
}

Result<std::vector<WikiConflictNotice>> relatedWikiConflictNotices(Service& service, const SearchRequest& request) {
  ListOptions options;
  if (request.scope == kScopeCurrentProject) options.project_id = request.project_id;
  // Without an unresolved conflict there is no notice to find: every search asks,
  // and listing every page and claim first would cost it a decode of the whole wiki.
  std::vector<ClaimConflict> conflicts = TRY(service.ListClaimConflicts(false));
  std::vector<WikiConflictNotice> out;
  if (conflicts.empty()) return out;
  std::vector<WikiPage> pages = TRY(ListWikiPages(service, options));
  std::vector<Claim> claim_list = TRY(listDecoded<Claim>(service.store(), "claim"));
  const ClaimsByID claims = indexByID<Claim>(claim_list);
  const std::string query = normalizeText(request.query);
  if (query.empty()) return out;
  std::unordered_set<std::string> taken;
  for (const WikiPage& page : pages) {
    if (request.scope == kScopeSelectedSources && !WikiStringsIntersect(page.source_ids, request.source_ids)) continue;
    if (!request.tags.empty() && !WikiContainsAllFold(page.tags, request.tags)) continue;
    WikiUsableProjection view = projectUsableWiki(page, claims, conflicts);
    if (!view.has_conflicts) continue;
    for (WikiConflictNotice& notice : view.conflict_notices) {
      if (taken.contains(notice.conflict_id)) continue;
      std::string haystack = normalizeText(page.title + " " + notice.subject + " " + notice.predicate);
      auto conflict = std::find_if(conflicts.begin(), conflicts.end(),
                                   [&](const ClaimConflict& c) { return c.id == notice.conflict_id; });
      if (conflict != conflicts.end()) {
        for (const std::string& id : conflict->claim_ids.value_or(std::vector<std::string>{})) {
          auto it = claims.find(id);
          if (it == claims.end()) continue;
          const Claim& c = it->second;
          haystack += " " + normalizeText(c.subject + " " + c.predicate + " " + c.value);
        }
      }
      const std::string subject = normalizeText(notice.subject);
      const bool related = strings::Contains(haystack, query) ||
                           (!subject.empty() && strings::Contains(query, subject)) ||
                           shingleSimilarity(query, haystack) >= 0.12;
      if (!related) continue;
      taken.insert(notice.conflict_id);
      out.push_back(std::move(notice));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WikiConflictNotice& a, const WikiConflictNotice& b) { return a.conflict_id < b.conflict_id; });
  return out;
}

}  // namespace kestrune::knowledge::search
