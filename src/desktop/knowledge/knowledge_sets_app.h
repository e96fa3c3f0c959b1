// Knowledge sets from the desktop: every save, update, evaluation and resume commits
// the set as "running" and returns at once, while its evaluation runs in a task of
// the bridge that announces "set_evaluated" or "set_evaluation_failed" when it ends;
// cancelling, source authorisation and item lifecycles are single service calls.
//
//   knowledge::KnowledgeSet running = TRY(KnowledgeSaveSetForTab(bridge, tab_id, request));
//   // later: "knowledge:changed" {"kind": "set_evaluated", "id": running.id}
#pragma once

#include <string_view>

#include "base/error.h"
#include "desktop/knowledge/knowledge_app.h"
#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/records.h"

namespace kestrune::desktop {

// Saves the request, begins a fresh evaluation, announces "set_evaluating" and starts
// the background run; the set comes back as the begin left it.
Result<knowledge::KnowledgeSet> KnowledgeSaveSet(KnowledgeDesktop& bridge,
                                                 const knowledge::govern::KnowledgeSetRequest& request);
// A set of the tab's project: whatever project and scope the page sent, it is saved
// for the tab's project in "current_project", once its pins and sources are checked
// to belong there.
Result<knowledge::KnowledgeSet> KnowledgeSaveSetForTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                       knowledge::govern::KnowledgeSetRequest request);
// Renames a set, changes its query and its continuous sync; everything else of it stays.
Result<knowledge::KnowledgeSet> KnowledgeUpdateSet(KnowledgeDesktop& bridge, std::string_view set_id,
                                                   std::string_view name, std::string_view query,
                                                   bool continuous_sync);
// resume keeps the checkpoint while the search watermark has not moved.
Result<knowledge::KnowledgeSet> KnowledgeEvaluateSet(KnowledgeDesktop& bridge, std::string_view set_id,
                                                     bool resume);
Result<knowledge::KnowledgeSet> KnowledgeCancelSetEvaluation(KnowledgeDesktop& bridge, std::string_view set_id);
Result<knowledge::Source> KnowledgeSetSourceAuthorization(KnowledgeDesktop& bridge, std::string_view source_id,
                                                          bool enabled);

}  // namespace kestrune::desktop
