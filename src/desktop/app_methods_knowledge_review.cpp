#include "desktop/app_methods_knowledge_review.h"

#include <memory>
#include <string>

#include "desktop/app_method_args.h"
#include "knowledge/search/ai_synthesis.h"

namespace kestrune::desktop {

void BindKnowledgeReviewMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  if (bridge == nullptr) return;
  m["KnowledgeResolveAIWikiSynthesis"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    const std::string candidate_id = TRY(methods::StringArg(args, 0));
    const bool accept = TRY(methods::BoolArg(args, 1));
    auto result = TRY(knowledge::search::ResolveAIWikiSynthesis(bridge->BootContext(), *service, candidate_id, accept));
    bridge->EmitKnowledgeChanged("ai_wiki_synthesis_resolved", candidate_id);
    return Json(result);
  };
}

}  // namespace kestrune::desktop
