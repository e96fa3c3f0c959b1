// The knowledge methods for the page: each opens the knowledge service first and
// returns the service's result or error unchanged.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_capture.h"
#include "desktop/knowledge_workbench.h"

namespace kestrune::desktop {

using methods::StringArg;

void App::BindKnowledgeMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = own_knowledge_.get();
  if (bridge == nullptr) return;
  m["KnowledgeConversationState"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::string tab = TRY(StringArg(args, 0));
    std::string session_path = TRY(StringArg(args, 1));
    return Json(TRY(KnowledgeConversationState(*bridge, tab, session_path)));
  };
  m["KnowledgeOverview"] = [bridge](const Context&, const Json&) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    return knowledge::ToJson(TRY(service->Overview()));
  };
  m["KnowledgeWorkbench"] = [bridge](const Context&, const Json&) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    auto backfill = [bridge](const Context& ctx, knowledge::Service& s) { return bridge->Backfill(ctx, s); };
    return ToJson(TRY(LoadKnowledgeWorkbench(bridge->BootContext(), *service, backfill)));
  };
}

}  // namespace kestrune::desktop
