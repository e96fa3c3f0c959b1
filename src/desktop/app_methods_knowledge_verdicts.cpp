#include "desktop/app_methods_knowledge_verdicts.h"

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "desktop/app_method_args.h"
#include "knowledge/govern/claim_verdicts.h"
#include "knowledge/govern/lifecycle.h"

namespace kestrune::desktop {

namespace {

// Argument 1 as the request record the page sends.
template <class Request>
Result<Request> VerdictRequestArg(const Json& args, std::string_view what) {
  if (!args.is_array() || args.empty() || !args[0].is_object()) {
    return Fail(Errorf("argument 1 must be a %s", what));
  }
  Request request;
  TRY(FromJson(args[0], &request));
  return request;
}

}  // namespace

void BindKnowledgeVerdictMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  if (bridge == nullptr) return;
  m["KnowledgeResolveCandidate"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    const std::string id = TRY(methods::StringArg(args, 0));
    const bool accept = TRY(methods::BoolArg(args, 1));
    knowledge::Candidate c = TRY(knowledge::govern::ResolveCandidate(bridge->BootContext(), *service, id, accept));
    bridge->EmitKnowledgeChanged("candidate_resolved", id);
    return Json(c);
  };
  m["KnowledgeResolveClaimConflict"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    auto request = TRY(VerdictRequestArg<knowledge::govern::ResolveClaimConflictRequest>(args, "claim conflict verdict"));
    knowledge::ClaimConflict c = TRY(knowledge::govern::ResolveClaimConflict(bridge->BootContext(), *service, request));
    bridge->EmitKnowledgeChanged("claim_conflict_resolved", c.id);
    return Json(c);
  };
  m["KnowledgeResolveConflict"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    auto request = TRY(VerdictRequestArg<knowledge::govern::ResolveConflictRequest>(args, "conflict resolution"));
    std::vector<knowledge::KnowledgeItem> items =
        TRY(knowledge::govern::ResolveConflict(bridge->BootContext(), *service, request));
    bridge->EmitKnowledgeChanged("conflict_resolved", strings::Join(request.item_ids, ","));
    return Json(items);
  };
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
