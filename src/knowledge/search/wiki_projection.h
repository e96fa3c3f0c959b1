// The view of a wiki page that may reach a model as settled knowledge: its live,
// undisputed claims as statement lines, with the disputed ones withheld and reported
// as conflict notices instead; that view of one page by id; and the notices that
// concern a search request, which every search response carries.
//
//   auto view = search::projectUsableWiki(page, claims_by_id, open_conflicts);
//   auto notices = TRY(search::relatedWikiConflictNotices(service, request));
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "i18n/shown.h"
#include "knowledge/records.h"
#include "knowledge/search/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

using ClaimsByID = std::map<std::string, Claim, std::less<>>;

// The message of every conflict notice.
inline constexpr std::string_view kConflictNoticeMessage = i18n::text::kStoredConflictNotice.zh;
// The subject and predicate of a notice whose claims disagree on them.
inline constexpr std::string_view kConflictNoticeMixedPredicate =
    i18n::text::kStoredConflictMixedPredicate.zh;

// The usable view of page over every claim by id and the given (unresolved)
// conflicts. Never fails; reads nothing but its arguments.
WikiUsableProjection projectUsableWiki(const WikiPage& page, const ClaimsByID& claims,
                                       std::span<const ClaimConflict> conflicts);

// The usable view of the stored page page_id (trimmed) over every claim and the
// unresolved conflicts, whatever the page's lifecycle; kErrObjectNotFound for a
// blank or unknown id, the barrier's refusal for a page being deleted.
Result<WikiUsableProjection> ProjectUsableWiki(Service& service, std::string_view page_id);

// The conflict notices of the listed pages that concern the request's query, once
// per conflict (from the first page, newest first, on which it is related), by
// conflict id. A blank query gives none.
Result<std::vector<WikiConflictNotice>> relatedWikiConflictNotices(Service& service, const SearchRequest& request);

// A page's body and summary as a person reads them where the program wrote them
// from the page's claims, one claim's statement a line (a page rebuilt from its
// usable claims after a verdict): each such line with the claim's stored words (the
// predicate of a literal claim) in the interface's language. The stored page, which
// searches and the model read, keeps its bytes. Empty where the text reads as
// stored; the summary only where it was taken from the body.
struct ShownClaimPage {
  std::string body, summary;
};
// Claims of other pages among claims are passed over.
ShownClaimPage shownClaimPage(const WikiPage& page, std::span<const Claim> claims);

// Whether an entry of a equals one of b exactly.
bool stringsIntersect(std::span<const std::string> a, std::span<const std::string> b);
// Whether every entry of want is among have, trimmed and without regard to case.
bool stringsContainAllFold(std::span<const std::string> have, std::span<const std::string> want);
// The claim ids of the first conflict with this id; none without one.
std::vector<std::string> conflictClaimIDs(std::span<const ClaimConflict> conflicts, std::string_view id);

}  // namespace kestrune::knowledge::search
