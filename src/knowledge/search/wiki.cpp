/*
 * Reads wiki pages out of the store for display, either as a filtered list ordered by update time
 * or as one page joined with its revisions, claims, entities and sources. Both readers decode
 * whole record kinds and do their matching in memory. They apply the same two source gates,
 * authorization and PDF text quality; the list silently drops a page that fails one, while the
 * single read returns an error. The field tables fix the JSON names that the record macros use for
 * the request and the detail.
 */
#include "knowledge/search/wiki.h"

#include <algorithm>
#include <unordered_set>

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "knowledge/object_map.h"
#include "knowledge/text_quality.h"

namespace kestrune::knowledge::search {

namespace {

// pageId, title and body have no omit rule and are the three fields kErrWikiEditRequired names;
// the other fields drop out of the JSON when empty.
constexpr auto kUpdateWikiPageRequestFields = json::Fields(
    json::Field{"pageId", &UpdateWikiPageRequest::page_id}, json::Field{"title", &UpdateWikiPageRequest::title},
    json::Field{"summary", &UpdateWikiPageRequest::summary, json::Omit::kEmpty},
    json::Field{"body", &UpdateWikiPageRequest::body},
    json::Field{"tags", &UpdateWikiPageRequest::tags, json::Omit::kEmpty},
    json::Field{"changeSummary", &UpdateWikiPageRequest::change_summary, json::Omit::kEmpty});

// An absent shownBody or shownSummary means there is no separate display text, so a reader falls
// back on the page's stored one.
constexpr auto kWikiPageDetailFields = json::Fields(
    json::Field{"page", &WikiPageDetail::page}, json::Field{"revision", &WikiPageDetail::revision},
    json::Field{"revisions", &WikiPageDetail::revisions, json::Omit::kNull},
    json::Field{"claims", &WikiPageDetail::claims, json::Omit::kNull},
    json::Field{"entities", &WikiPageDetail::entities, json::Omit::kNull},
    json::Field{"sources", &WikiPageDetail::sources, json::Omit::kNull},
    json::Field{"usableProjection", &WikiPageDetail::usable_projection},
    json::Field{"shownBody", &WikiPageDetail::shown_body, json::Omit::kEmpty},
    json::Field{"shownSummary", &WikiPageDetail::shown_summary, json::Omit::kEmpty});

using SourcesByID = std::map<std::string, Source, std::less<>>;

bool WikiPageListed(const WikiPage& page, const ListOptions& options,
                    const std::unordered_set<std::string>& barrier, const SourcesByID& sources,
                    const std::map<std::string, TextQualityAssessment>& unreliable) {
  // One blocked source is enough to hide the page, even when the page's own id is not blocked.
  if (barrier.contains(page.id) || anyDeleted(page.source_ids, barrier)) return false;
  if (!sourcesAuthorizedForSearch(page.source_ids, sources)) return false;
  if (!sourcesTextQualityEligible(page.source_ids, unreliable)) return false;
  // Drafts have no option that lets them through, unlike the archived and trashed states below.
  if (page.lifecycle_state == "draft") return false;
  if (page.lifecycle_state == "archived" && !options.include_archived) return false;
  if (page.lifecycle_state == "trashed" && !options.include_trashed) return false;
  // An empty project id switches this filter off; otherwise the page must name that id among its
  // projects.
  if (!options.project_id.empty() &&
      std::find(page.project_ids.begin(), page.project_ids.end(), options.project_id) == page.project_ids.end()) {
    return false;
  }
  return true;
}

// The records of the map named by ids, in that order, missing ones skipped.
template <class T>
std::vector<T> WikiPickInOrder(std::span<const std::string> ids, const std::map<std::string, T, std::less<>>& by_id) {
  std::vector<T> out;
  // The order comes from ids, not from the map: ids {b, x, a} with x unknown give {b, a}. An id
  // listed twice yields its record twice.
  for (const std::string& id : ids) {
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

// The page's revisions, highest number first, and its current one among them.
Error WikiFillRevisions(Store& store, WikiPageDetail& detail) {
  // Revisions of all pages are decoded and then filtered by page_id, so detail.page must already
  // be loaded when this runs.
  std::vector<WikiRevision> revisions = TRY(listDecoded<WikiRevision>(store, "wiki_revision"));
  for (WikiRevision& r : revisions) {
    if (r.page_id != detail.page.id) continue;
    // The copy has to come before the move on the next line, which leaves r without its contents.
    if (r.id == detail.page.current_revision_id) detail.revision = r;
    detail.revisions.push_back(std::move(r));
  }
  std::stable_sort(detail.revisions.begin(), detail.revisions.end(),
                   [](const WikiRevision& a, const WikiRevision& b) { return a.revision > b.revision; });
  return {};
}

}  // namespace

KESTRUNE_JSON_RECORD(UpdateWikiPageRequest, kUpdateWikiPageRequestFields, "UpdateWikiPageRequest")
KESTRUNE_WIRE_REQUEST(UpdateWikiPageRequest, kUpdateWikiPageRequestFields, "UpdateWikiPageRequest");
KESTRUNE_JSON_RECORD(WikiPageDetail, kWikiPageDetailFields, "WikiPageDetail")
KESTRUNE_WIRE_RECORD(WikiPageDetail, kWikiPageDetailFields, "WikiPageDetail");

Result<std::vector<WikiPage>> ListWikiPages(Service& service, const ListOptions& options) {
  std::vector<WikiPage> pages = TRY(listDecoded<WikiPage>(service.store(), "wiki_page"));
  std::unordered_set<std::string> barrier = TRY(service.blockedObjectIDs());
  std::vector<Source> sources = TRY(listDecoded<Source>(service.store(), "source"));
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(service.store(), "snapshot"));
  const auto by_id = indexByID<Source>(sources);
  const auto unreliable = unreliablePDFSourceIDs(sources, snapshots);
  std::erase_if(pages, [&](const WikiPage& p) { return !WikiPageListed(p, options, barrier, by_id, unreliable); });
  // Pages with equal times keep the order listDecoded returned, so the ascending id promised for
  // ties depends on that order and on the sort staying stable.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const WikiPage& a, const WikiPage& b) { return a.updated_at.After(b.updated_at); });
  return pages;
}

Result<WikiPageDetail> GetWikiPage(Service& service, std::string_view page_id) {
  const std::string id = strings::Trimmed(page_id);
  // The barrier is checked before any record is read, and on the trimmed id that the later lookups
  // also use.
  if (Error err = service.ensureObjectReadable(id)) return Fail(err);
  Store& store = service.store();
  WikiPageDetail detail;
  TRY(store.Get("wiki_page", id, &detail.page));
  std::vector<Source> sources = TRY(listDecoded<Source>(store, "source"));
  const SourcesByID sources_by_id = indexByID<Source>(sources);
  if (!sourcesAuthorizedForSearch(detail.page.source_ids, sources_by_id)) {
    return Fail(Errorf("Wiki page %s is not authorized for reading", id));
  }
  std::vector<Snapshot> snapshots = TRY(listDecoded<Snapshot>(store, "snapshot"));
  // Snapshots are decoded only after authorization has passed, since this check is their sole use
  // here.
  if (!sourcesTextQualityEligible(detail.page.source_ids, unreliablePDFSourceIDs(sources, snapshots))) {
    return Fail(Errorf("Wiki page %s is backed by unreliable extracted PDF text", id));
  }
  TRY(WikiFillRevisions(store, detail));
  const ClaimsByID claims = TRY(objectMapByID<Claim>(store, "claim"));
  const auto entities = TRY(objectMapByID<Entity>(store, "entity"));
  // These lists follow the page's own id lists, so a claim the page does not cite is missing from
  // detail.claims even if it names this page.
  detail.claims = WikiPickInOrder<Claim>(detail.page.claim_ids, claims);
  detail.entities = WikiPickInOrder<Entity>(detail.page.entity_ids, entities);
  detail.sources = WikiPickInOrder<Source>(detail.page.source_ids, sources_by_id);
  const std::vector<ClaimConflict> conflicts = TRY(service.ListClaimConflicts(false));
  detail.usable_projection = projectUsableWiki(detail.page, claims, conflicts);
  // Gathered the other way round, by each claim's page_id, so this set can differ from
  // detail.claims; shownClaimPage builds the display text from it.
  std::vector<Claim> own;
  for (const auto& [claim_id, c] : claims)
    if (c.page_id == detail.page.id) own.push_back(c);
  ShownClaimPage shown = shownClaimPage(detail.page, own);
  detail.shown_body = std::move(shown.body);
  detail.shown_summary = std::move(shown.summary);
  return detail;
}

}  // namespace kestrune::knowledge::search
