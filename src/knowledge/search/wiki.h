// The wiki pages as search sees them: the pages that governance lets through, the
// usable view of one page (its live, undisputed claims as statement lines, the
// disputed ones withheld) and the conflict notices that concern a search request.
//
//   auto pages = TRY(search::ListWikiPages(service, {.project_id = project}));
//   auto view = search::projectUsableWiki(page, claims_by_id, open_conflicts);
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/search/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

using ClaimsByID = std::map<std::string, Claim, std::less<>>;

// The message of every conflict notice.
inline constexpr std::string_view kConflictNoticeMessage = "相关信息存在分歧，未作为确定事实使用；可打开知识页面比较证据。";

// The pages neither blocked nor drawn from a blocked, unauthorised or unreliable
// source, not drafts, archived or trashed only when asked for, of the project when
// one is given; newest first, ascending id on ties.
Result<std::vector<WikiPage>> ListWikiPages(Service& service, const ListOptions& options);

// The usable view of page over every claim by id and the given (unresolved)
// conflicts. Never fails.
WikiUsableProjection projectUsableWiki(const WikiPage& page, const ClaimsByID& claims,
                                       std::span<const ClaimConflict> conflicts);

// The conflict notices of the listed pages that concern the request's query, once per
// conflict, by conflict id.
Result<std::vector<WikiConflictNotice>> relatedWikiConflictNotices(Service& service, const SearchRequest& request);

}  // namespace kestrune::knowledge::search
