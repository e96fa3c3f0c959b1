// The look before deleting knowledge from the library page: the preview of what
// would go, with nothing committed. The start and the resume of a deletion are
// curation methods (app_methods_knowledge_curation.cpp).
#include <string>
#include <vector>

#include "desktop/core/page_bind.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_deletion.h"
#include "event/event.h"

namespace kestrune::desktop {

void KnowledgeDesktop::BindKnowledgeDeletionMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = this;
  page::BindOpened<"KnowledgeDeletionPreview">(
      m, [bridge] { return bridge->OrvelKnowledge(); },
      [](std::shared_ptr<knowledge::Service> service, std::vector<std::string> ids) {
        return PreviewKnowledgeDeletion(*service, ids);
      });
}

}  // namespace kestrune::desktop
