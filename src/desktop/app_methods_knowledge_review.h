// The library's review of what models wrote: the methods by which the page accepts
// or rejects a staged synthesis, hands in a model's wiki proposal, and withdraws a
// compilation.
#pragma once

#include "desktop/knowledge_app.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// Binds, each returning the service's result or error unchanged:
// - KnowledgeResolveAIWikiSynthesis (candidate id, accept): "knowledge:changed"
//   ("ai_wiki_synthesis_resolved", the id as sent) after a resolution;
// - KnowledgeSubmitAIWikiSynthesis (the proposal record): "ai_wiki_synthesis" with
//   the proposal's target page id as sent (empty for a new page), whether the page
//   was written or staged for review;
// - KnowledgeRollbackCompilation (run id): "compilation_rolled_back" with the
//   receipt id, only when this call rolled the change set back (not for a rollback
//   carried out earlier).
void BindKnowledgeReviewMethods(shell::Methods& m, KnowledgeDesktop* bridge);

}  // namespace kestrune::desktop
