// The knowledge methods of search, intents, the context dispatch into a tab's next
// turn and knowledge sets. Records come as one object argument; tab ids and set ids
// as texts, exactly as the page sends them.
#include "desktop/core/page_bind.h"
#include "desktop/knowledge/knowledge_app.h"
#include "desktop/knowledge/knowledge_dispatch.h"
#include "desktop/knowledge/knowledge_search.h"
#include "desktop/knowledge/knowledge_sets_app.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// Passes a failure on as it came and turns a value into JSON, so each handler below can return its
// typed result through one call. T must be convertible to Json.
template <class T>
Result<Json> AsJson(Result<T> r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

}  // namespace

// The handlers hold the bridge as a raw pointer, so it must outlive the method table. AddMethods
// passes in its own local table and wraps each entry in ShowingStoredKnowledgeTexts before
// publishing it; a handler bound elsewhere would miss that step.
void KnowledgeDesktop::BindKnowledgeSearchMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = this;
  namespace ks = knowledge::search;
  namespace gov = knowledge::govern;
  page::Bind<"KnowledgeAssembleTabContext">(m,
                                            [bridge](DesktopKnowledgeContextRequest request) -> Result<Json> {
                                              return AsJson(KnowledgeAssembleTabContext(*bridge, request));
                                            });
  // Both arguments are texts, so a swapped pair would still bind: the tab comes first, here and in
  // the other intent methods.
  page::Bind<"KnowledgeAttachIntentToTab">(m, [bridge](std::string tab_id, std::string text) -> Result<Json> {
    return AsJson(KnowledgeAttachIntentToTab(*bridge, tab_id, text));
  });
  page::Bind<"KnowledgeCancelSetEvaluation">(m, [bridge](std::string set_id) -> Result<Json> {
    // Answers with the set's record, as the evaluate and resume methods do, so the page can redraw
    // from the reply.
    return AsJson(KnowledgeCancelSetEvaluation(*bridge, set_id));
  });
  page::Bind<"KnowledgeEvaluateSet">(m, [bridge](std::string set_id) -> Result<Json> {
    // The reply is the set as it stands when the evaluation begins. The outcome comes later as a
    // change event, set_evaluated or set_evaluation_failed.
    return AsJson(KnowledgeEvaluateSet(*bridge, set_id, /*resume=*/false));
  });
  // The plain search and graph of the library answer the opener's error before they
  // read an argument, as every library method does.
  page::BindOpened<"KnowledgeFocusGraph">(
      m, [bridge] { return bridge->OrvelKnowledge(); },
      [bridge](const std::shared_ptr<knowledge::Service>&, ks::GraphRequest request) -> Result<Json> {
        // The opened service goes unused here, as the search function takes the bridge. Opening it
        // first serves to settle which error is answered when both the library and the argument
        // are bad.
        return AsJson(KnowledgeFocusGraph(*bridge, request));
      });
  // Bound without the opener, unlike the plain graph: the arguments are read before anything in
  // the handler runs. The tab travels beside the request, not inside it.
  page::Bind<"KnowledgeFocusGraphTab">(m,
                                       [bridge](std::string tab, ks::GraphRequest request) -> Result<Json> {
                                         return AsJson(KnowledgeFocusGraphTab(*bridge, tab, request));
                                       });
  page::Bind<"KnowledgePlanIntent">(m, [bridge](std::string tab_id, std::string text) -> Result<Json> {
    return AsJson(KnowledgePlanIntent(*bridge, tab_id, text));
  });
  page::Bind<"KnowledgePrepareTabContextDispatch">(
      m, [bridge](DesktopKnowledgeDispatchRequest request) -> Result<Json> {
        return AsJson(KnowledgePrepareTabContextDispatch(*bridge, request));
      });
  page::Bind<"KnowledgeRecordContextCited">(m, [bridge](gov::RecordCitedRequest request) -> Result<Json> {
    return AsJson(KnowledgeRecordContextCited(*bridge, request));
  });
  page::Bind<"KnowledgeResumeSetEvaluation">(m, [bridge](std::string set_id) -> Result<Json> {
    // Shares its function with KnowledgeEvaluateSet; the flag alone tells the begin to resume.
    return AsJson(KnowledgeEvaluateSet(*bridge, set_id, /*resume=*/true));
  });
  page::Bind<"KnowledgeRunLint">(m, [bridge]() -> Result<Json> { return AsJson(KnowledgeRunLint(*bridge)); });
  page::Bind<"KnowledgeSaveSetForTab">(
      m, [bridge](std::string tab, gov::KnowledgeSetRequest request) -> Result<Json> {
        // The project and scope in the request do not decide where the set is saved: both are
        // overwritten from the tab before the save.
        return AsJson(KnowledgeSaveSetForTab(*bridge, tab, request));
      });
  page::BindOpened<"KnowledgeSearch">(
      m, [bridge] { return bridge->OrvelKnowledge(); },
      [bridge](const std::shared_ptr<knowledge::Service>&, ks::SearchRequest request) -> Result<Json> {
        return AsJson(KnowledgeSearch(*bridge, request));
      });
  page::Bind<"KnowledgeSearchIntentTab">(m, [bridge](std::string tab_id, std::string text) -> Result<Json> {
    return AsJson(KnowledgeSearchIntentTab(*bridge, tab_id, text));
  });
  page::Bind<"KnowledgeSearchTab">(m, [bridge](std::string tab, ks::SearchRequest request) -> Result<Json> {
    return AsJson(KnowledgeSearchTab(*bridge, tab, request));
  });
  page::Bind<"KnowledgeSetSourceAuthorization">(
      m, [bridge](std::string source_id, bool enabled) -> Result<Json> {
        // Takes the wanted state, not a toggle, so the page must send the value it wants to end up
        // with.
        return AsJson(KnowledgeSetSourceAuthorization(*bridge, source_id, enabled));
      });
  page::Bind<"KnowledgeSubmitPreparedContextToTab">(
      m, [bridge](DesktopKnowledgePreparedSubmitRequest request) -> Result<Json> {
        return AsJson(KnowledgeSubmitPreparedContextToTab(*bridge, request));
      });
  page::Bind<"KnowledgeUpdateSet">(
      m, [bridge](std::string id, std::string name, std::string query, bool continuous_sync) -> Result<Json> {
        // Name and query are neighbouring texts, so their order matters. Both replace the stored
        // values even when blank, while the set's other fields, such as its pinned items and
        // sources, are carried over from the stored record.
        return AsJson(KnowledgeUpdateSet(*bridge, id, name, query, continuous_sync));
      });
}

}  // namespace kestrune::desktop
