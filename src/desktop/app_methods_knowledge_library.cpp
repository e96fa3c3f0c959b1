// The knowledge library's curation methods: reading, editing and restoring wiki
// pages, moving a page between lifecycle states, and saving alias rules. Each is one
// row of a table of forwarders (method, service call, event kind, event id), so what
// the page can reach and what it announces are read in one place. The service's
// results and errors pass through unchanged; a success that changed something tells
// the page "knowledge:changed" with the row's kind and id.
#include <string>
#include <utility>

#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/knowledge_app.h"
#include "knowledge/capture/aliases.h"
#include "knowledge/search/wiki.h"

namespace kestrune::desktop {

using methods::StringArg;

namespace {

namespace search = knowledge::search;
namespace capture = knowledge::capture;

// What one forwarder gives back: the result for the page and the id its event names.
struct CurationOutcome {
  Json result;
  std::string event_id;
};

using CurationCall = Result<CurationOutcome> (*)(KnowledgeDesktop&, knowledge::Service&, const Json& args);

struct CurationMethod {
  const char* name;
  const char* event_kind;  // nullptr: the method changes nothing
  CurationCall call;
};

template <class T>
Result<T> RecordArg(const Json& args, const char* what) {
  if (!args.is_array() || args.empty() || !args[0].is_object())
    return Fail(Errorf("argument 1 must be %s", what));
  T request;
  TRY(FromJson(args[0], &request));
  return request;
}

// Reading a page takes no context: it commits nothing and may not be cut short.
Result<CurationOutcome> ForwardWikiPage(KnowledgeDesktop&, knowledge::Service& service, const Json& args) {
  std::string page_id = TRY(StringArg(args, 0));
  return CurationOutcome{Json(TRY(search::GetWikiPage(service, page_id))), ""};
}

Result<CurationOutcome> ForwardUpdateWikiPage(KnowledgeDesktop& bridge, knowledge::Service& service, const Json& args) {
  auto request = TRY(RecordArg<search::UpdateWikiPageRequest>(args, "a wiki page update"));
  std::string page_id = request.page_id;
  auto detail = TRY(search::UpdateWikiPage(bridge.BootContext(), service, std::move(request)));
  return CurationOutcome{Json(detail), page_id};
}

Result<CurationOutcome> ForwardRestoreWikiRevision(KnowledgeDesktop& bridge, knowledge::Service& service, const Json& args) {
  std::string page_id = TRY(StringArg(args, 0));
  std::string revision_id = TRY(StringArg(args, 1));
  auto detail = TRY(search::RestoreWikiRevision(bridge.BootContext(), service, page_id, revision_id));
  return CurationOutcome{Json(detail), page_id};
}

Result<CurationOutcome> ForwardSetWikiLifecycle(KnowledgeDesktop& bridge, knowledge::Service& service, const Json& args) {
  std::string page_id = TRY(StringArg(args, 0));
  std::string state = TRY(StringArg(args, 1));
  auto page = TRY(search::SetWikiLifecycle(bridge.BootContext(), service, page_id, state));
  return CurationOutcome{Json(page), page_id};
}

Result<CurationOutcome> ForwardSaveAliasRule(KnowledgeDesktop& bridge, knowledge::Service& service, const Json& args) {
  auto request = TRY(RecordArg<capture::AliasRuleRequest>(args, "an alias rule"));
  auto rule = TRY(capture::SaveAliasRule(service, bridge.BootContext(), request));
  std::string id = rule.id;
  return CurationOutcome{Json(rule), id};
}

// Sorted by method name.
constexpr CurationMethod kCurationMethods[] = {
    {"KnowledgeRestoreWikiRevision", "wiki_revision_restored", ForwardRestoreWikiRevision},
    {"KnowledgeSaveAliasRule", "alias_rule_saved", ForwardSaveAliasRule},
    {"KnowledgeSetWikiLifecycle", "wiki_lifecycle", ForwardSetWikiLifecycle},
    {"KnowledgeUpdateWikiPage", "wiki_updated", ForwardUpdateWikiPage},
    {"KnowledgeWikiPage", nullptr, ForwardWikiPage},
};

}  // namespace

void App::BindKnowledgeLibraryMethods(shell::Methods& m) {
  KnowledgeDesktop* bridge = own_knowledge_.get();
  if (bridge == nullptr) return;
  for (const CurationMethod& row : kCurationMethods) {
    m[row.name] = [bridge, row](const Context&, const Json& args) -> Result<Json> {
      std::shared_ptr<knowledge::Service> service = TRY(bridge->OrvelKnowledge());
      CurationOutcome outcome = TRY(row.call(*bridge, *service, args));
      if (row.event_kind != nullptr) bridge->EmitKnowledgeChanged(row.event_kind, outcome.event_id);
      return std::move(outcome.result);
    };
  }
}

}  // namespace kestrune::desktop
