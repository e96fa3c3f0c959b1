// The plain knowledge search, focus graph and wiki check for the knowledge library
// page: the request goes to the service as the page sent it (no tab binds its
// project here), and a check that stored its report tells the page "wiki_lint".
#include <string>

#include "desktop/app.h"
#include "desktop/knowledge_app.h"
#include "knowledge/search/focus_graph.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/search.h"

namespace kestrune::desktop {

namespace {

namespace search = knowledge::search;

template <class T>
Result<T> RequestArg(const Json& args, const char* what) {
  if (!args.is_array() || args.empty() || !args[0].is_object())
    return Fail(Errorf("argument 1 must be %s", what));
  T request;
  TRY(FromJson(args[0], &request));
  return request;
}

}  // namespace

void App::BindKnowledgeLibrarySearchMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = own_knowledge_.get();
  if (bridge == nullptr) return;
  m["KnowledgeFocusGraph"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    auto request = TRY(RequestArg<search::GraphRequest>(args, "a focus graph request"));
    return Json(TRY(search::FocusGraph(*service, request)));
  };
  m["KnowledgeRunLint"] = [bridge](const Context&, const Json&) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    knowledge::WikiLintReport report = TRY(search::RunWikiLint(bridge->BootContext(), *service));
    bridge->EmitKnowledgeChanged("wiki_lint", report.id);
    return Json(report);
  };
  m["KnowledgeSearch"] = [bridge](const Context&, const Json& args) -> Result<Json> {
    std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
    auto request = TRY(RequestArg<search::SearchRequest>(args, "a knowledge search request"));
    return Json(TRY(search::Search(*service, request)));
  };
}

}  // namespace kestrune::desktop
