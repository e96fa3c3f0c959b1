// The knowledge methods of AI organisation: the preview of exactly what a knowledge
// model would be sent, and the organise call that sends it. Each takes the request
// record as its one argument.
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/knowledge_ai_app.h"
#include "desktop/knowledge/knowledge_app.h"
#include "event/event.h"

namespace kestrune::desktop {
void KnowledgeDesktop::BindKnowledgeOrganiseMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = this;
  page::Bind<"KnowledgeOrganizeTabKnowledgeWithAI">(
      m, [bridge](DesktopKnowledgeAIOrganizeRequest request) -> Result<Json> {
        return Json(TRY(KnowledgeOrganizeTabKnowledgeWithAI(*bridge, request)));
      });
  page::Bind<"KnowledgePreviewAIOrganization">(
      m, [bridge](DesktopKnowledgeAIOrganizeRequest request) -> Result<Json> {
        return Json(TRY(KnowledgePreviewAIOrganization(*bridge, request)));
      });
}

}  // namespace kestrune::desktop
