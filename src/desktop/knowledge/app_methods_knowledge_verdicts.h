// The user's verdict on one knowledge item from the library page: archived, trashed
// or restored. (Conflicts, claims and review candidates are settled through the
// curation methods.)
#pragma once

#include "desktop/knowledge/knowledge_app.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// Binds, returning the service's result or error unchanged and announcing
// "knowledge:changed" only after a success:
//   KnowledgeSetLifecycle (item id, state)          "lifecycle", the item id as sent
void BindKnowledgeVerdictMethods(shell::Methods& m, KnowledgeDesktop* bridge);

}  // namespace kestrune::desktop
