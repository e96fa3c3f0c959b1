// The page's method of protected tool handles.
#include "desktop/app.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_protected_handles.h"

namespace kestrune::desktop {

void App::BindKnowledgeHandleMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  m["KnowledgeIssueProtectedHandle"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    if (!args.is_array() || args.empty() || !args[0].is_object())
      return Fail(Error::New("argument 1 must be a protected handle request"));
    DesktopKnowledgeProtectedHandleRequest request;
    TRY(FromJson(args[0], &request));
    return Json(TRY(bridge->KnowledgeIssueProtectedHandle(request)));
  };
}

}  // namespace kestrune::desktop
