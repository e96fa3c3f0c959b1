// The user's own verdicts on knowledge items and proposals: archiving, trashing and
// restoring an item, settling a contradiction between items (merge them, keep both,
// keep one), and accepting or rejecting a review candidate.
//
//   KnowledgeItem item = TRY(govern::SetKnowledgeLifecycle(ctx, service, id, "archived"));
//   auto written = TRY(govern::ResolveConflict(ctx, service, {.item_ids = {a, b},
//       .resolution = "keep_selected", .selected_id = a}));
//   Candidate c = TRY(govern::ResolveCandidate(ctx, service, candidate_id, /*accept=*/true));
//
// A verdict is one commit that builds on exactly what it read: an item written by
// someone else in between is read again and the verdict applied to the fresh copy,
// so another writer's change is never lost under it. None of these takes the
// service lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// Moves one knowledge item to "active", "archived" or "trashed" ("draft" is no
// verdict); only its lifecycle and time change.
Result<KnowledgeItem> SetKnowledgeLifecycle(const Context& ctx, Service& service, std::string_view item_id,
                                            std::string_view lifecycle);

// The verdict on items that contradict each other.
struct ResolveConflictRequest {
  std::vector<std::string> item_ids;
  std::string resolution;  // "merge", "keep_both" or "keep_selected"
  std::string selected_id;
  std::string merged_title;
  std::string merged_body;
  std::vector<std::string> merged_tags;
};
void to_json(Json& j, const ResolveConflictRequest& v);
Error FromJson(const Json& j, ResolveConflictRequest* out);

// The items written: the request's items in order, the merged item last.
Result<std::vector<KnowledgeItem>> ResolveConflict(const Context& ctx, Service& service,
                                                   const ResolveConflictRequest& request);

// Accepts or rejects a candidate and returns it as resolved; a resolved one comes
// back unchanged. Accepting a plain candidate writes its proposed object, which must
// be content (a knowledge item, claim, entity or relation): what only the user's own
// controls may change (grants, sources, deletions, schemas) never arrives this way.
// AI wiki syntheses go to their own resolution through the service's hook.
Result<Candidate> ResolveCandidate(const Context& ctx, Service& service, std::string_view candidate_id,
                                   bool accept);

}  // namespace kestrune::knowledge::govern
