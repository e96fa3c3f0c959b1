// The page's methods for protected items and for sending text that holds a secret:
// each takes one request object and answers with the bridge's result or its one
// refusal text, never saying why.
#include "base/format.h"
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/knowledge_app.h"
#include "desktop/page_bind.h"

namespace kestrune::desktop {

using methods::StringArg;

namespace {

template <class T>
Result<T> RequestArg(const Json& args, std::string_view what) {
  if (!args.is_array() || args.empty() || !args[0].is_object())
    return Fail(Errorf("argument 1 must be %s", what));
  T request;
  TRY(FromJson(args[0], &request));
  return request;
}

}  // namespace

void App::BindKnowledgeProtectedItemMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = own_knowledge_.get();
  m["KnowledgeAuthorizeSensitiveSubmission"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(RequestArg<DesktopSensitiveSubmissionAuthorizationRequest>(
        args, "a sensitive submission authorization request"));
    return Json(TRY(bridge->KnowledgeAuthorizeSensitiveSubmission(request)));
  };
  m["KnowledgeCopyProtected"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(RequestArg<DesktopKnowledgeProtectedIDRequest>(args, "a protected item request"));
    return methods::Done(bridge->KnowledgeCopyProtected(request));
  };
  m["KnowledgeDeleteProtected"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(RequestArg<DesktopKnowledgeProtectedIDRequest>(args, "a protected item request"));
    return Json(TRY(bridge->KnowledgeDeleteProtected(request)));
  };
  m["KnowledgeProtectedAudit"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    auto request =
        TRY(RequestArg<DesktopKnowledgeProtectedCapabilityRequest>(args, "a protected capability request"));
    return ProtectedAccessEventsJson(TRY(bridge->KnowledgeProtectedAudit(request)));
  };
  m["KnowledgeRevealProtected"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(RequestArg<DesktopKnowledgeProtectedIDRequest>(args, "a protected item request"));
    return Json(TRY(bridge->KnowledgeRevealProtected(request)));
  };
  m["KnowledgeSaveProtected"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(RequestArg<DesktopKnowledgeSaveProtectedRequest>(args, "a protected save request"));
    return Json(TRY(bridge->KnowledgeSaveProtected(std::move(request))));
  };
  m["KnowledgeSearchProtected"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    auto request = TRY(RequestArg<DesktopKnowledgeProtectedSearchRequest>(args, "a protected search request"));
    return ProtectedItemsJson(TRY(bridge->KnowledgeSearchProtected(request)));
  };
  page::Bind<"KnowledgeSensitiveSubmissionTarget">(
      m, [bridge](std::string tab) { return bridge->KnowledgeSensitiveSubmissionTarget(tab); });
}

}  // namespace kestrune::desktop
