// The user's verdict on claims that contradict each other: put it off, keep both once
// their scopes are set apart, or keep one and supersede the rest. A verdict marks
// the claims and the conflict resolved, recomputes the conflict state of every wiki
// page that holds one of the claims, rebuilds each page the compiler manages from
// its remaining usable claims under a new revision, and records the event, in one
// commit.
//
//   ClaimConflict c = TRY(govern::ResolveClaimConflict(ctx, service,
//       {.conflict_id = id, .resolution = "keep_selected", .selected_claim_id = kept}));
//
// The verdict holds the service lock for its whole run, and its commit expects the
// store as it was before the first read: a writer that takes no lock and commits in
// between makes it start again on fresh data rather than overwrite.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// New scopes for one claim; each member replaces the claim's as a whole, so an empty
// one clears it.
struct ClaimScopeAmendment {
  std::vector<std::string> project_ids;
  std::map<std::string, std::string> qualifiers;
  std::optional<Time> valid_from;
  std::optional<Time> valid_to;
};
void to_json(Json& j, const ClaimScopeAmendment& v);
Error FromJson(const Json& j, ClaimScopeAmendment* out);

struct ResolveClaimConflictRequest {
  std::string conflict_id;
  std::string resolution;  // "defer", "keep_both_scoped" ("keep_both"), "keep_selected", "supersede"
  std::string selected_claim_id;
  std::map<std::string, ClaimScopeAmendment> scope_amendments;  // by claim id
};
void to_json(Json& j, const ResolveClaimConflictRequest& v);
Error FromJson(const Json& j, ResolveClaimConflictRequest* out);

// The conflict after the verdict; "defer" and a resolved conflict come back as stored.
Result<ClaimConflict> ResolveClaimConflict(const Context& ctx, Service& service,
                                           const ResolveClaimConflictRequest& request);

// Names and values trimmed, entries with a blank name or value dropped; an empty map
// when nothing remains.
std::map<std::string, std::string> cleanClaimQualifiers(const std::map<std::string, std::string>& qualifiers);

// The page's conflict state once conflict_id is resolved: the state of the first
// other open conflict (by id) naming one of the page's claims, else "resolved"; a
// conflict or claim an unfinished deletion hides counts as gone. A listing that
// fails is returned: it must not pass for "no other conflict".
Result<std::string> aggregatePageConflict(Service& service, std::string_view page_id,
                                          std::string_view conflict_id);

}  // namespace kestrune::knowledge::govern
