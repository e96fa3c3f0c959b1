// The knowledge methods of AI organisation: the preview of exactly what a knowledge
// model would be sent, and the organise call that sends it. Each takes the request
// record as its one argument.
#include "desktop/app.h"
#include "desktop/knowledge_ai_app.h"
#include "desktop/knowledge_app.h"

namespace kestrune::desktop {
namespace {

Result<DesktopKnowledgeAIOrganizeRequest> OrganizeRequestArg(const Json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_object())
    return Fail(Error::New("argument 1 must be an AI organization request"));
  DesktopKnowledgeAIOrganizeRequest request;
  TRY(FromJson(args[0], &request));
  return request;
}

}  // namespace

void App::BindKnowledgeOrganiseMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  m["KnowledgeOrganizeTabKnowledgeWithAI"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    auto result = TRY(KnowledgeOrganizeTabKnowledgeWithAI(*bridge, TRY(OrganizeRequestArg(a))));
    return Json(result);
  };
  m["KnowledgePreviewAIOrganization"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    auto preview = TRY(KnowledgePreviewAIOrganization(*bridge, TRY(OrganizeRequestArg(a))));
    return Json(preview);
  };
}

}  // namespace kestrune::desktop
