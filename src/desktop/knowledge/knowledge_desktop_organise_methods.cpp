// The knowledge methods of AI organisation: the preview of exactly what a knowledge
// model would be sent, and the organise call that sends it. Each takes the request
// record as its one argument.
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/knowledge_ai_app.h"
#include "desktop/knowledge/knowledge_app.h"
#include "event/event.h"
#include "knowledge/compile/manifest.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

// Nothing left to organise is not a failure the page reports: it is known by its kind.
template <typename T>
Result<Json> Answered(Result<T> got) {
  if (!got && got.error().Is(knowledge::compile::kErrNoUncompiledSource))
    return Fail(shell::WithReplyKind(std::move(got).error(), kNothingToOrganiseReply));
  return Json(TRY(std::move(got)));
}

}  // namespace

void KnowledgeDesktop::BindKnowledgeOrganiseMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = this;
  page::Bind<"KnowledgeOrganizeTabKnowledgeWithAI">(
      m, [bridge](DesktopKnowledgeAIOrganizeRequest request) -> Result<Json> {
        return Answered(KnowledgeOrganizeTabKnowledgeWithAI(*bridge, request));
      });
  page::Bind<"KnowledgePreviewAIOrganization">(
      m, [bridge](DesktopKnowledgeAIOrganizeRequest request) -> Result<Json> {
        return Answered(KnowledgePreviewAIOrganization(*bridge, request));
      });
}

}  // namespace kestrune::desktop
