// Finding knowledge for the tab the user looks at: search and the focus graph with
// "current_project" bound to the tab's own project (a project id the page sends is
// never trusted), the requests typed as knowledge intents, and the wiki lint.
//
//   auto plan = KnowledgePlanIntent(bridge, tab_id, "只搜索知识库里的部署文档");  // nothing opened
//   auto hits = TRY(KnowledgeSearchIntentTab(bridge, tab_id, text));
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "desktop/knowledge/knowledge_app.h"
#include "knowledge/capture/intent.h"
#include "knowledge/records.h"
#include "knowledge/search/graph_records.h"
#include "knowledge/search/records.h"

namespace kestrune::desktop {

inline const Error kErrKnowledgeNotSearchOnly = Error::New("knowledge intent is not search-only");
// Its kind for the page (the error reply's kind): a panel drawn from an earlier plan
// searches what that plan asked for instead.
inline constexpr std::string_view kNotSearchOnlyReply = "not-search-only";
inline const Error kErrKnowledgeNotAttachment = Error::New("knowledge intent is not a project attachment");
inline const Error kErrKnowledgeAttachNeedsProject =
    Error::New("a persistent knowledge set requires an active project");

// What keeping a typed request as a set of the project gave.
struct DesktopKnowledgeAttachResult {
  knowledge::capture::KnowledgeIntentPlan plan;
  knowledge::KnowledgeSet set;
};
void to_json(Json& j, const DesktopKnowledgeAttachResult& v);

// The request as given (the knowledge centre's view).
Result<knowledge::search::SearchResponse> KnowledgeSearch(KnowledgeDesktop& bridge,
                                                          const knowledge::search::SearchRequest& request);
Result<knowledge::search::GraphResponse> KnowledgeFocusGraph(KnowledgeDesktop& bridge,
                                                             const knowledge::search::GraphRequest& request);
// The tab's view: "current_project" means the tab's project ("all_knowledge" for a
// tab without one); any other scope searches with no project.
Result<knowledge::search::SearchResponse> KnowledgeSearchTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                             knowledge::search::SearchRequest request);
Result<knowledge::search::GraphResponse> KnowledgeFocusGraphTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                                knowledge::search::GraphRequest request);

// The plan of a typed request for the tab; pure advice, so the service stays closed.
Result<knowledge::capture::KnowledgeIntentPlan> KnowledgePlanIntent(KnowledgeDesktop& bridge,
                                                                    std::string_view tab_id, std::string_view text);
// Carries out a "search_only" plan.
Result<knowledge::search::SearchResponse> KnowledgeSearchIntentTab(KnowledgeDesktop& bridge,
                                                                   std::string_view tab_id, std::string_view text);
// Keeps an "attach_set_to_project" plan as a continuous set of the tab's project,
// announced "set_attached" after the set's own "set_evaluating".
Result<DesktopKnowledgeAttachResult> KnowledgeAttachIntentToTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                                std::string_view text);

// Why a health check could not finish, as the kind of its refusal (the error reply's
// kind), first that holds wins: a record of the store is damaged, a file of it may
// not be read, the disk is full, the store can only be read, a deletion is not
// finished, a file of it is missing. Its words, the store's report, stay as they were.
inline constexpr std::string_view kLintStoreDamagedReply = "store-damaged";
inline constexpr std::string_view kLintNotPermittedReply = "store-not-permitted";
inline constexpr std::string_view kLintDiskFullReply = "disk-full";
inline constexpr std::string_view kLintReadOnlyReply = "store-read-only";
inline constexpr std::string_view kLintDeletionUnfinishedReply = "deletion-unfinished";
inline constexpr std::string_view kLintFileMissingReply = "store-file-missing";

// The wiki lint, announced "wiki_lint" with the report's id; a failure is marked with
// its cause's kind above where one holds.
Result<knowledge::WikiLintReport> KnowledgeRunLint(KnowledgeDesktop& bridge);

}  // namespace kestrune::desktop
