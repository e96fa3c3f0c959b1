// The knowledge methods of search, intents, the context dispatch into a tab's next
// turn and knowledge sets. Records come as one object argument; tab ids and set ids
// as texts, exactly as the page sends them.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/knowledge_app.h"
#include "desktop/knowledge_dispatch.h"
#include "desktop/knowledge_search.h"
#include "desktop/knowledge_sets_app.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::StringArg;

namespace {

template <class Record>
Result<Record> RecordArg(const Json& args, size_t i, std::string_view what) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be %s", int(i + 1), what));
  Record record;
  TRY(FromJson(args[i], &record));
  return record;
}

template <class T>
Result<Json> AsJson(Result<T> r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

}  // namespace

void App::BindKnowledgeSearchMethods(shell::Methods& m, KnowledgeDesktop* bridge) {
  namespace ks = knowledge::search;
  namespace gov = knowledge::govern;
  m["KnowledgeAssembleTabContext"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeAssembleTabContext(
        *bridge, TRY(RecordArg<DesktopKnowledgeContextRequest>(a, 0, "a knowledge context request"))));
  };
  m["KnowledgeAttachIntentToTab"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeAttachIntentToTab(*bridge, TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["KnowledgeCancelSetEvaluation"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeCancelSetEvaluation(*bridge, TRY(StringArg(a, 0))));
  };
  m["KnowledgeEvaluateSet"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeEvaluateSet(*bridge, TRY(StringArg(a, 0)), /*resume=*/false));
  };
  // The plain search and graph of the library answer the opener's error before they
  // read an argument, as every library method does.
  m["KnowledgeFocusGraph"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    TRY(bridge->OrvelKnowledge());
    return AsJson(KnowledgeFocusGraph(*bridge, TRY(RecordArg<ks::GraphRequest>(a, 0, "a graph request"))));
  };
  m["KnowledgeFocusGraphTab"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    std::string tab = TRY(StringArg(a, 0));
    return AsJson(KnowledgeFocusGraphTab(*bridge, tab, TRY(RecordArg<ks::GraphRequest>(a, 1, "a graph request"))));
  };
  m["KnowledgePlanIntent"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgePlanIntent(*bridge, TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["KnowledgePrepareTabContextDispatch"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgePrepareTabContextDispatch(
        *bridge, TRY(RecordArg<DesktopKnowledgeDispatchRequest>(a, 0, "a knowledge dispatch request"))));
  };
  m["KnowledgeRecordContextCited"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeRecordContextCited(
        *bridge, TRY(RecordArg<gov::RecordCitedRequest>(a, 0, "a cited objects request"))));
  };
  m["KnowledgeResumeSetEvaluation"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeEvaluateSet(*bridge, TRY(StringArg(a, 0)), /*resume=*/true));
  };
  m["KnowledgeRunLint"] = [bridge](const Context&, const Json&) -> Result<Json> {
    return AsJson(KnowledgeRunLint(*bridge));
  };
  m["KnowledgeSaveSetForTab"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    std::string tab = TRY(StringArg(a, 0));
    return AsJson(KnowledgeSaveSetForTab(
        *bridge, tab, TRY(RecordArg<gov::KnowledgeSetRequest>(a, 1, "a knowledge set request"))));
  };
  m["KnowledgeSearch"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    TRY(bridge->OrvelKnowledge());
    return AsJson(KnowledgeSearch(*bridge, TRY(RecordArg<ks::SearchRequest>(a, 0, "a knowledge search request"))));
  };
  m["KnowledgeSearchIntentTab"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeSearchIntentTab(*bridge, TRY(StringArg(a, 0)), TRY(StringArg(a, 1))));
  };
  m["KnowledgeSearchTab"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    std::string tab = TRY(StringArg(a, 0));
    return AsJson(KnowledgeSearchTab(*bridge, tab, TRY(RecordArg<ks::SearchRequest>(a, 1, "a knowledge search request"))));
  };
  m["KnowledgeSetSourceAuthorization"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeSetSourceAuthorization(*bridge, TRY(StringArg(a, 0)), TRY(BoolArg(a, 1))));
  };
  m["KnowledgeSubmitPreparedContextToTab"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    return AsJson(KnowledgeSubmitPreparedContextToTab(
        *bridge, TRY(RecordArg<DesktopKnowledgePreparedSubmitRequest>(a, 0, "a prepared submission request"))));
  };
  m["KnowledgeUpdateSet"] = [bridge](const Context&, const Json& a) -> Result<Json> {
    std::string id = TRY(StringArg(a, 0));
    std::string name = TRY(StringArg(a, 1));
    std::string query = TRY(StringArg(a, 2));
    return AsJson(KnowledgeUpdateSet(*bridge, id, name, query, TRY(BoolArg(a, 3))));
  };
}

}  // namespace kestrune::desktop
