// Applying a model's AI wiki change set: the step where a proposal becomes the
// user's wiki. Everything it writes (pages, revisions, claims, the claims it retires,
// relations, conflicts, review candidates, the derivation run, an event, the record
// that can undo it, and the receipt) lands in one store commit or not at all.
//
//   KnowledgeCompilationReceipt receipt = TRY(compile::ApplyAIWikiChangeSet(ctx, service, set, request));
//   // ... later, to withdraw it:
//   TRY(compile::RollbackCompilation(ctx, service, request.run_id));
//
// Nothing about the user (identity, preferences, permissions, credentials, long-term
// decisions) and nothing on a page the user maintains by hand becomes knowledge
// here: those go to review candidates. A model may only touch pages inside the
// confirmed scope, and only while its run is validating this exact manifest.
//
// No service lock is taken: the commit expects the store sequence read before the
// checks, so any commit landing in between fails it as stale and nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/compile/change_set.h"
#include "knowledge/compile/change_set_policy.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::compile {

// Writes the change set in one commit and returns its receipt; an operation id that
// was already applied to the same input returns the stored receipt, duplicate true.
Result<KnowledgeCompilationReceipt> ApplyAIWikiChangeSet(const Context& ctx, Service& service,
                                                         const AIWikiChangeSet& set,
                                                         const ApplyChangeSetRequest& request);

// The stored receipts, latest committedAt first (ties by ascending id); limit <= 0
// keeps them all.
Result<std::vector<KnowledgeCompilationReceipt>> ListKnowledgeCompilationReceipts(Service& service, int64_t limit);

// Test seam: called after every check and just before the commit.
struct ApplyTestHooks {
  std::function<void()> before_commit;
};
Result<KnowledgeCompilationReceipt> applyAIWikiChangeSet(const Context& ctx, Service& service,
                                                         const AIWikiChangeSet& set,
                                                         const ApplyChangeSetRequest& request,
                                                         const ApplyTestHooks& hooks);

// The review candidate of one page change, built for page_id (whose proposal targets
// target_page_id) and not written.
Result<Candidate> aiWikiChangeSetReviewCandidate(Service& service, std::string_view page_id,
                                                 std::string_view target_page_id, std::string_view reason,
                                                 const Time& now, const AIWikiPageChange& change,
                                                 const ApplyChangeSetRequest& request);

}  // namespace kestrune::knowledge::compile
