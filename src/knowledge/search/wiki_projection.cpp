/*
 * Splits a page's live claims into usable ones, written as statement lines, and disputed ones,
 * withheld and reported through conflict notices. projectUsableWiki does this on records in
 * memory, ProjectUsableWiki loads one stored page for it, and relatedWikiConflictNotices runs it
 * over the listed pages and keeps the notices that fit a query. shownClaimPage goes the other way:
 * it finds such statement lines in a stored body and rewords them for display. That match needs
 * both directions to build a line through ClaimStatement, so a change to its spacing or trimming
 * stops bodies already stored from being recognised. No state is kept between calls.
 */
#include "knowledge/search/wiki_projection.h"

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/capture/compiler.h"
#include "knowledge/helpers.h"
#include "knowledge/object_map.h"
#include "knowledge/search/terms.h"
#include "knowledge/search/wiki.h"
#include "knowledge/shown_stored.h"

namespace kestrune::knowledge::search {

namespace {

// A claim's statement as the program writes it into a page's lines.
std::string ClaimStatement(std::string_view subject, std::string_view predicate, std::string_view value) {
  // Only the outer ends are trimmed: " tide", "" and "high " give "tide  high", where the empty
  // predicate leaves two spaces.
  return strings::Trimmed(std::string(subject) + " " + std::string(predicate) + " " + std::string(value));
}

std::string ProjectionStatementLine(const Claim& c) {
  return "- " + ClaimStatement(c.subject, c.predicate, c.value);
}

bool ProjectionClaimDisputed(const Claim& c) {
  return c.conflict_state == "suspected" || c.conflict_state == "confirmed_conflict";
}

// The notice of conflict for the page's disputed claims; claim_count 0 when the
// conflict names none of them.
WikiConflictNotice ProjectionNoticeFor(const WikiPage& page, const ClaimsByID& claims,
                                       const ClaimConflict& conflict,
                                       const std::unordered_set<std::string>& disputed) {
  WikiConflictNotice notice;
  notice.conflict_id = conflict.id;
  notice.page_id = page.id;
  // Only ids in disputed count, and that set holds claims of this page alone, so a conflict across
  // two pages gives each page its own smaller count. An id the conflict lists twice counts twice.
  for (const std::string& id : conflict.claim_ids.value_or(std::vector<std::string>{})) {
    if (!disputed.contains(id)) continue;
    auto it = claims.find(id);
    if (it == claims.end()) continue;
    const Claim& c = it->second;
    // An empty subject marks that no claim has been taken yet; the first one supplies the wording,
    // in the conflict's order of claims.
    if (notice.subject.empty()) {
      notice.subject = c.subject;
      notice.predicate = c.predicate;
    } else {
      // Once the title stands in for differing subjects it stays: a later claim either matches the
      // title or sets it again. The mixed predicate holds in the same way.
      if (normalizeText(notice.subject) != normalizeText(c.subject)) notice.subject = page.title;
      if (normalizeText(notice.predicate) != normalizeText(c.predicate))
        notice.predicate = std::string(kConflictNoticeMixedPredicate);
    }
    ++notice.claim_count;
  }
  // Evidence is counted over the whole conflict, not just this page's claims, with blank and
  // repeated ids left out.
  notice.evidence_count =
      static_cast<int64_t>(uniqueStrings(conflict.evidence_ids.value_or(std::vector<std::string>{})).size());
  notice.message = std::string(kConflictNoticeMessage);
  return notice;
}

// The text a query is matched against for one notice of page: the page's title,
// the notice's subject and predicate, and every claim of the conflict.
std::string ProjectionNoticeHaystack(const WikiPage& page, const WikiConflictNotice& notice,
                                     std::span<const ClaimConflict> conflicts, const ClaimsByID& claims) {
  std::string haystack = normalizeText(page.title + " " + notice.subject + " " + notice.predicate);
  // The conflict's claims on other pages are included too, so a query for a value held by another
  // page can still find this page's notice.
  for (const std::string& id : conflictClaimIDs(conflicts, notice.conflict_id)) {
    auto it = claims.find(id);
    if (it == claims.end()) continue;
    const Claim& c = it->second;
    haystack += " " + normalizeText(c.subject + " " + c.predicate + " " + c.value);
  }
  return haystack;
}

bool ProjectionNoticeRelated(std::string_view query, const WikiConflictNotice& notice, std::string_view haystack) {
  // The query must already be normalized and not empty, since an empty one is contained in every
  // haystack. The tests run from strict to loose: the query within the text, the subject within a
  // longer query, then similar wording.
  if (strings::Contains(haystack, query)) return true;
  const std::string subject = normalizeText(notice.subject);
  if (!subject.empty() && strings::Contains(query, subject)) return true;
  return shingleSimilarity(query, haystack) >= 0.12;
}

}  // namespace

ShownClaimPage shownClaimPage(const WikiPage& page, std::span<const Claim> claims) {
  // Maps each stored statement to its shown form. Statements that read the same in both are left
  // out, so an empty map means there is nothing to reword and the body need not be split.
  std::map<std::string, std::string, std::less<>> said;
  for (const Claim& c : claims) {
    if (c.page_id != page.id) continue;
    std::string stored = ClaimStatement(c.subject, c.predicate, c.value);
    std::string shown = ClaimStatement(ShownStoredText(c.subject), ShownStoredText(c.predicate), c.value);
    if (shown != stored) said.emplace(std::move(stored), std::move(shown));
  }
  ShownClaimPage out;
  if (said.empty()) return out;
  // Whole lines only, with or without the list mark the rebuilt pages put before
  // each: a line of the page's own that merely holds a statement stays as written.
  std::vector<std::string> lines = strings::Split(page.body, "\n");
  bool changed = false;
  for (std::string& line : lines) {
    // The mark views a literal and not the line, so it stays valid while the line is overwritten
    // below.
    const std::string_view mark = line.starts_with("- ") ? "- " : "";
    auto it = said.find(std::string_view(line).substr(mark.size()));
    if (it == said.end()) continue;
    line = std::string(mark) + it->second;
    changed = true;
  }
  if (!changed) return out;
  out.body = strings::Join(lines, "\n");
  // The stored summary is compared with one made from the stored body. If they differ, somebody
  // worded it separately and it is left alone; if they agree, it is made anew from the reworded
  // body.
  if (page.summary == capture::summarizeLiteral(page.body)) out.summary = capture::summarizeLiteral(out.body);
  return out;
}

bool stringsIntersect(std::span<const std::string> a, std::span<const std::string> b) {
  // False when either list is empty, which is why a search of selected sources that names none
  // matches no page.
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

bool stringsContainAllFold(std::span<const std::string> have, std::span<const std::string> want) {
  // True for an empty want, whatever have holds.
  return std::all_of(want.begin(), want.end(), [&](const std::string& w) { return capture::containsFold(have, w); });
}

std::vector<std::string> conflictClaimIDs(std::span<const ClaimConflict> conflicts, std::string_view id) {
  auto it = std::find_if(conflicts.begin(), conflicts.end(), [&](const ClaimConflict& c) { return c.id == id; });
  if (it == conflicts.end()) return {};
  return it->claim_ids.value_or(std::vector<std::string>{});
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
    // The claim's own page_id decides: an id the page lists is passed over when its claim belongs
    // to another page or is not in the map.
    if (it == claims.end() || it->second.page_id != page.id) continue;
    const Claim& c = it->second;
    // This comes before the dispute check, so a disputed claim that is archived or expired is
    // neither withheld nor reported, and its conflict gives no notice through it.
    if (c.lifecycle_state != "active" || c.validity_state != "current") continue;
    if (ProjectionClaimDisputed(c)) {
      out.disputed_claim_ids.push_back(id);
      disputed.insert(id);
    } else {
      usable.push_back(&c);
    }
  }
  // Sorting by id keeps the body the same whatever order the page lists its claims in.
  std::stable_sort(usable.begin(), usable.end(), [](const Claim* a, const Claim* b) { return a->id < b->id; });
  std::sort(out.disputed_claim_ids.begin(), out.disputed_claim_ids.end());
  std::vector<std::string> lines;
  for (const Claim* c : usable) {
    out.usable_claim_ids.push_back(c->id);
    lines.push_back(ProjectionStatementLine(*c));
  }
  out.body = strings::Join(lines, "\n");
  if (!out.body.empty()) out.summary = capture::summarizeLiteral(out.body);
  for (const ClaimConflict& conflict : conflicts) {
    WikiConflictNotice notice = ProjectionNoticeFor(page, claims, conflict, disputed);
    if (notice.claim_count == 0) continue;
    out.conflict_ids.push_back(conflict.id);
    out.conflict_notices.push_back(std::move(notice));
  }
  std::sort(out.conflict_ids.begin(), out.conflict_ids.end());
  std::stable_sort(out.conflict_notices.begin(), out.conflict_notices.end(),
                   [](const WikiConflictNotice& a, const WikiConflictNotice& b) { return a.conflict_id < b.conflict_id; });
  // A disputed claim is enough by itself, even when none of the given conflicts names it.
  out.has_conflicts = !out.disputed_claim_ids.empty() || !out.conflict_ids.empty();
  return out;
}

Result<WikiUsableProjection> ProjectUsableWiki(Service& service, std::string_view page_id) {
  const std::string id = strings::Trimmed(page_id);
  // The barrier is asked before the page is loaded, so a page being deleted is refused rather than
  // projected.
  if (Error err = service.ensureObjectReadable(id)) return Fail(err);
  WikiPage page;
  TRY(service.store().Get("wiki_page", id, &page));
  const ClaimsByID claims = TRY(objectMapByID<Claim>(service.store(), "claim"));
  const std::vector<ClaimConflict> conflicts = TRY(service.ListClaimConflicts(false));
  return projectUsableWiki(page, claims, conflicts);
}

Result<std::vector<WikiConflictNotice>> relatedWikiConflictNotices(Service& service, const SearchRequest& request) {
  ListOptions options;
  // Under any other scope the request's project_id is ignored.
  if (request.scope == kScopeCurrentProject) options.project_id = request.project_id;
  // Without an unresolved conflict there is no notice to find: every search asks,
  // and listing every page and claim first would cost it a decode of the whole wiki.
  std::vector<ClaimConflict> conflicts = TRY(service.ListClaimConflicts(false));
  std::vector<WikiConflictNotice> out;
  if (conflicts.empty()) return out;
  const std::vector<WikiPage> pages = TRY(ListWikiPages(service, options));
  const ClaimsByID claims = TRY(objectMapByID<Claim>(service.store(), "claim"));
  const std::string query = normalizeText(request.query);
  if (query.empty()) return out;
  std::unordered_set<std::string> taken;
  for (const WikiPage& page : pages) {
    if (request.scope == kScopeSelectedSources && !stringsIntersect(page.source_ids, request.source_ids)) continue;
    if (!request.tags.empty() && !stringsContainAllFold(page.tags, request.tags)) continue;
    WikiUsableProjection view = projectUsableWiki(page, claims, conflicts);
    if (!view.has_conflicts) continue;
    for (WikiConflictNotice& notice : view.conflict_notices) {
      if (taken.contains(notice.conflict_id)) continue;
      const std::string haystack = ProjectionNoticeHaystack(page, notice, conflicts, claims);
      if (!ProjectionNoticeRelated(query, notice, haystack)) continue;
      // A conflict is taken only once a notice of it proved related, so a page that fails the
      // query leaves it open for a later page.
      taken.insert(notice.conflict_id);
      out.push_back(std::move(notice));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WikiConflictNotice& a, const WikiConflictNotice& b) { return a.conflict_id < b.conflict_id; });
  return out;
}

}  // namespace kestrune::knowledge::search
