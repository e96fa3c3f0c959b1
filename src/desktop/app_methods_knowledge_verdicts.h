// The user's verdicts from the library page: an item archived, trashed or restored,
// conflicting items settled, contradicting claims judged, and a review candidate
// accepted or rejected.
#pragma once

#include "desktop/knowledge_app.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// Binds, each returning the service's result or error unchanged and announcing
// "knowledge:changed" only after a success:
//   KnowledgeSetLifecycle (item id, state)          "lifecycle", the item id as sent
//   KnowledgeResolveConflict (ResolveConflictRequest) "conflict_resolved", the ids as sent joined by ","
//   KnowledgeResolveClaimConflict (ResolveClaimConflictRequest)
//                                                   "claim_conflict_resolved", the conflict's id
//   KnowledgeResolveCandidate (candidate id, accept) "candidate_resolved", the id as sent
void BindKnowledgeVerdictMethods(shell::Methods& m, KnowledgeDesktop* bridge);

}  // namespace kestrune::desktop
