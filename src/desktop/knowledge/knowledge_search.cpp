#include "desktop/knowledge/knowledge_search.h"

#include "base/json_shape.h"
#include "base/json_table.h"

#include <cerrno>
#include <memory>
#include <string>

#include "desktop/knowledge/knowledge_sets_app.h"
#include "fileutil/os_error.h"
#include "knowledge/search/focus_graph.h"
#include "knowledge/search/lint.h"
#include "knowledge/search/search.h"
#include "knowledge/service.h"
#include "knowledge/store.h"

namespace kestrune::desktop {

namespace cap = knowledge::capture;
namespace ks = knowledge::search;

constexpr auto kAttachResultFields = json::Fields(json::Field{"plan", &DesktopKnowledgeAttachResult::plan},
                                                 json::Field{"set", &DesktopKnowledgeAttachResult::set});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeAttachResult, kAttachResultFields, "KnowledgeAttachResult");

void to_json(Json& j, const DesktopKnowledgeAttachResult& v) { json::Encode(j, v, kAttachResultFields); }

namespace {

// Scope and project of a tab's request, whatever the page put in them: only the tab
// decides which project "current_project" is.
template <class Request>
Error BindTabScope(KnowledgeDesktop& bridge, std::string_view tab_id, Request& request) {
  if (request.scope != ks::kScopeCurrentProject) {
    request.project_id.clear();
    return {};
  }
  std::string project = TRY(bridge.KnowledgeProjectIDForTab(tab_id));
  if (project.empty()) {
    request.scope = std::string(ks::kScopeAllKnowledge);
    request.project_id.clear();
  } else {
    request.project_id = std::move(project);
  }
  return {};
}

constexpr int64_t kIntentSearchLimit = 40;
constexpr int64_t kExhaustiveIntentSearchLimit = 500;

}  // namespace

Result<ks::SearchResponse> KnowledgeSearch(KnowledgeDesktop& bridge, const ks::SearchRequest& request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  return ks::Search(*service, request);
}

Result<ks::GraphResponse> KnowledgeFocusGraph(KnowledgeDesktop& bridge, const ks::GraphRequest& request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  return ks::FocusGraph(*service, request);
}

Result<ks::SearchResponse> KnowledgeSearchTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                              ks::SearchRequest request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  TRY(BindTabScope(bridge, tab_id, request));
  return ks::Search(*service, request);
}

Result<ks::GraphResponse> KnowledgeFocusGraphTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                 ks::GraphRequest request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  TRY(BindTabScope(bridge, tab_id, request));
  return ks::FocusGraph(*service, request);
}

Result<cap::KnowledgeIntentPlan> KnowledgePlanIntent(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                     std::string_view text) {
  const std::string project = TRY(bridge.KnowledgeProjectIDForTab(tab_id));
  return cap::ParseKnowledgeIntent(text, !project.empty());
}

Result<ks::SearchResponse> KnowledgeSearchIntentTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                    std::string_view text) {
  cap::KnowledgeIntentPlan plan = TRY(KnowledgePlanIntent(bridge, tab_id, text));
  if (plan.action != cap::kIntentSearchOnly)
    return Fail(shell::WithReplyKind(kErrKnowledgeNotSearchOnly, kNotSearchOnlyReply));
  std::string project = TRY(bridge.KnowledgeProjectIDForTab(tab_id));
  if (plan.scope == cap::kScopeAllKnowledge) project.clear();
  ks::SearchRequest request;
  request.query = plan.clean_query;
  request.scope = plan.scope;
  request.project_id = project;
  request.exclude_terms = plan.exclude_terms;
  request.limit = plan.recall == cap::kRecallExhaustive ? kExhaustiveIntentSearchLimit : kIntentSearchLimit;
  return KnowledgeSearch(bridge, request);
}

Result<DesktopKnowledgeAttachResult> KnowledgeAttachIntentToTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                                std::string_view text) {
  cap::KnowledgeIntentPlan plan = TRY(KnowledgePlanIntent(bridge, tab_id, text));
  if (plan.action != cap::kIntentAttachSetToProject) return Fail(kErrKnowledgeNotAttachment);
  const std::string project = TRY(bridge.KnowledgeProjectIDForTab(tab_id));
  if (project.empty()) return Fail(kErrKnowledgeAttachNeedsProject);
  knowledge::KnowledgeSet set = TRY(KnowledgeSaveSet(bridge, {
                                                                 .name = plan.clean_query,
                                                                 .project_id = project,
                                                                 .retrieval_scope = plan.scope,
                                                                 .query = plan.clean_query,
                                                                 .include = plan.include_terms,
                                                                 .exclude = plan.exclude_terms,
                                                                 .continuous_sync = true,
                                                             }));
  bridge.EmitKnowledgeChanged("set_attached", set.id);
  return DesktopKnowledgeAttachResult{std::move(plan), std::move(set)};
}

namespace {

// The cause of a health check's failure, by what the error is rather than by its
// words, which are in the interface's language; "" for none of them.
std::string_view LintCause(const Error& err) {
  const int e = fileutil::ErrnoOf(err);
  if (err.Is(knowledge::kErrStoreCorrupt)) return kLintStoreDamagedReply;
  if (fileutil::IsPermission(err)) return kLintNotPermittedReply;
  if (e == ENOSPC) return kLintDiskFullReply;
  if (err.Is(knowledge::kErrStoreReadOnly) || e == EROFS) return kLintReadOnlyReply;
  if (err.As<knowledge::BehindDeletionBarrier>() != nullptr) return kLintDeletionUnfinishedReply;
  if (fileutil::IsNotExist(err) || err.Is(knowledge::kErrObjectNotFound)) return kLintFileMissingReply;
  return {};
}

}  // namespace

Result<knowledge::WikiLintReport> KnowledgeRunLint(KnowledgeDesktop& bridge) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  auto report = ks::RunWikiLint(bridge.BootContext(), *service);
  if (!report) {
    const std::string_view cause = LintCause(report.error());
    if (!cause.empty()) return Fail(shell::WithReplyKind(report.error(), cause));
  }
  return bridge.Announce(std::move(report), "wiki_lint", [](const knowledge::WikiLintReport& r) { return r.id; });
}

}  // namespace kestrune::desktop
