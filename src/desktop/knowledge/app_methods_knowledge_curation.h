// The knowledge base's curation methods for the page: wiki pages read, edited,
// restored and moved through their lifecycle; conflicts between items and between
// claims settled; model-written syntheses handed in and resolved; a compilation
// rolled back; review candidates resolved; deletions started and resumed; alias rules
// saved.
#pragma once

#include <span>
#include <string_view>

#include "desktop/knowledge/knowledge_app.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {

// Binds every curation method. Each opens the knowledge service first, reads its
// arguments, makes one service call and returns the service's result or error
// unchanged; only a success that changed something announces "knowledge:changed"
// with the method's kind and id.
void BindKnowledgeCurationMethods(shell::Methods& m, KnowledgeDesktop* bridge);

// The names of the methods bound above, sorted.
std::span<const std::string_view> KnowledgeCurationMethodNames();

}  // namespace kestrune::desktop
