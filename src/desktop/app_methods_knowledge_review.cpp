#include "desktop/app_methods_knowledge_review.h"

#include <memory>
#include <string>
#include <utility>

#include "desktop/app_method_args.h"
#include "knowledge/compile/compilation_rollback.h"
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
  m["KnowledgeSubmitAIWikiSynthesis"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    if (!args.is_array() || args.empty() || !args[0].is_object())
      return Fail(Error::New("argument 1 must be an AI wiki synthesis request"));
    knowledge::search::AIWikiSynthesisRequest request;
    TRY(FromJson(args[0], &request));
    // The event names the target as the page sent it; the service trims its copy.
    const std::string target_page_id = request.target_page_id;
    auto result = TRY(knowledge::search::SubmitAIWikiSynthesis(bridge->BootContext(), *service, std::move(request)));
    bridge->EmitKnowledgeChanged("ai_wiki_synthesis", target_page_id);
    return Json(result);
  };
  m["KnowledgeRollbackCompilation"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    const std::string run_id = TRY(methods::StringArg(args, 0));
    auto result = TRY(knowledge::compile::RollbackCompilation(bridge->BootContext(), *service, run_id));
    // A rollback carried out earlier, or a commit the store replayed, changed nothing now.
    if (result.rolled_back && !result.duplicate) bridge->EmitKnowledgeChanged("compilation_rolled_back", result.receipt_id);
    return Json(result);
  };
}

}  // namespace kestrune::desktop
