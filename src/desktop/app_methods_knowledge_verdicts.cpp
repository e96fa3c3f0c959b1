#include "desktop/app_methods_knowledge_verdicts.h"

#include <memory>
#include <string>

#include "desktop/app_method_args.h"
#include "knowledge/govern/lifecycle.h"

namespace kestrune::desktop {

void BindKnowledgeVerdictMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  if (bridge == nullptr) return;
  m["KnowledgeSetLifecycle"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    const std::string id = TRY(methods::StringArg(args, 0));
    const std::string state = TRY(methods::StringArg(args, 1));
    knowledge::KnowledgeItem item =
        TRY(knowledge::govern::SetKnowledgeLifecycle(bridge->BootContext(), *service, id, state));
    bridge->EmitKnowledgeChanged("lifecycle", id);
    return Json(item);
  };
}

}  // namespace kestrune::desktop
