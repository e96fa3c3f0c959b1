// The user's side of the wiki: the pages a caller may use, one page with everything
// it cites, a user's edit of a page as its new, evidenced revision, the restore of
// an earlier revision, and the move of a page between lifecycle states.
//
//   auto pages = TRY(search::ListWikiPages(service, {.project_id = project}));
//   auto detail = TRY(search::GetWikiPage(service, page_id));
//   detail = TRY(search::UpdateWikiPage(ctx, service, {.page_id = id, .title = t, .body = b}));
//
// A user edit is recorded as captured knowledge is: a fixed edit source per page, a
// content-addressed snapshot of the body, one evidence span and one user-authored
// claim per sentence, all in one commit with the page and its new revision. An edit
// and a lifecycle change write a page only while it still has the stored value they
// read, so a change made in between (by another process) is never overwritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/search/records.h"
#include "knowledge/search/wiki_projection.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::search {

// An edit whose commit landed but whose page could not be read back afterwards: the
// caller reloads the page instead of editing again (which would add a revision).
inline const Error kErrWikiEditCommitted = Error::New("wiki edit was committed; reload the page");
// A secret pasted into a page would live on in an immutable snapshot and its claims.
inline const Error kErrWikiEditProtected =
    Error::New("wiki edit contains protected content; save the secret in protected knowledge instead");
inline const Error kErrWikiEditRequired = Error::New("wiki update requires pageId, title, and body");
inline const Error kErrWikiTitleTaken = Error::New("another Wiki already uses this title; merge or rename it explicitly");
inline const Error kErrWikiRevisionOfOtherPage = Error::New("revision does not belong to wiki page");

// The change summary of an edit that gives none.
// The most sentences of one body that become claims.
inline constexpr int kWikiEditClaimLimit = 32;

struct UpdateWikiPageRequest {
  std::string page_id;
  std::string title;
  std::string summary;  // blank: the body's literal summary
  std::string body;
  std::vector<std::string> tags;
  std::string change_summary;  // blank: the catalogue's note of a hand edit
};
void to_json(Json& j, const UpdateWikiPageRequest& v);
Error FromJson(const Json& j, UpdateWikiPageRequest* out);

// One page for display; copies of the stored records.
struct WikiPageDetail {
  WikiPage page;
  WikiRevision revision;                // empty when the current revision is not the page's
  std::vector<WikiRevision> revisions;  // the page's, highest number first
  std::vector<Claim> claims;            // of the page's claimIds, in order, missing skipped
  std::vector<Entity> entities;
  std::vector<Source> sources;
  WikiUsableProjection usable_projection;
  // The page's body and summary as a person reads them, where they differ from the
  // stored ones (shownClaimPage); the stored ones stay the page's, which an edit
  // starts from.
  std::string shown_body, shown_summary;
};
void to_json(Json& j, const WikiPageDetail& v);
Error FromJson(const Json& j, WikiPageDetail* out);

// The pages neither blocked nor drawn from a blocked, unauthorised or unreliable
// source, never drafts, archived or trashed only when asked for, of the project when
// one is given (exactly); newest first, ascending id on ties. Present when empty.
Result<std::vector<WikiPage>> ListWikiPages(Service& service, const ListOptions& options);

// The page of the trimmed id with its revisions, claims, entities, sources and
// usable view; refused behind a deletion barrier, when a source is missing or not
// authorised for reading and indexing, or when one has unreliable PDF text.
Result<WikiPageDetail> GetWikiPage(Service& service, std::string_view page_id);

// Records the user's edit as one commit under the service lock and returns the page
// as read afterwards. When that read fails the edit stays committed and the error
// wraps kErrWikiEditCommitted. Text holding a secret is refused before anything is
// read (kErrWikiEditProtected; kErrProtectedVaultUnavailable without a classifier).
Result<WikiPageDetail> UpdateWikiPage(const Context& ctx, Service& service, UpdateWikiPageRequest request);

// Edits the page back to the content of one of its own revisions.
Result<WikiPageDetail> RestoreWikiRevision(const Context& ctx, Service& service, std::string_view page_id,
                                           std::string_view revision_id);

// Sets the page's lifecycle ("active", "archived" or "trashed", exactly) in one
// commit under the service lock. When the commit fails the page as built comes back
// as the error's detail (err.As<WikiPage>()).
Result<WikiPage> SetWikiLifecycle(const Context& ctx, Service& service, std::string_view page_id,
                                  std::string_view state);

// An update time as the lifecycle operation id spells it:
// "2026-01-02 03:04:05.12 +0000 UTC" (fraction without trailing zeros, none when zero).
std::string wikiLifecycleTimeText(const Time& t);

}  // namespace kestrune::knowledge::search
