// The library's review of model-written wiki syntheses: the methods by which the
// page accepts or rejects a staged synthesis.
#pragma once

#include "desktop/knowledge_app.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// Binds KnowledgeResolveAIWikiSynthesis (candidate id, accept): the service's result
// or error unchanged, and "knowledge:changed" ("ai_wiki_synthesis_resolved", the id
// as sent) after a resolution.
void BindKnowledgeReviewMethods(shell::Methods& m, KnowledgeDesktop* bridge);

}  // namespace kestrune::desktop
