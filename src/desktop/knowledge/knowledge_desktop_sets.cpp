/*
 * Saves, updates, evaluates and cancels knowledge sets, and switches a source's authorization.
 * Saving and evaluating meet in BeginAndRun, which begins the evaluation in the call itself,
 * announces it and leaves the long work to a background task. Callers therefore get the set as the
 * begin left it and learn the outcome from a later change event. An update is a save of the stored
 * record with a few fields replaced. The task group and its closed flag share one mutex, so that
 * no run starts once closing has begun.
 */
#include "desktop/knowledge/knowledge_sets_app.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "knowledge/govern/set_evaluation.h"
#include "knowledge/policy.h"
#include "knowledge/store.h"

namespace kestrune::desktop {

namespace gov = knowledge::govern;

// The task outlives this call, so it owns its service pointer and set id. It also uses this, so
// CloseSetEvaluations must finish before the bridge is destroyed.
void KnowledgeDesktop::StartSetEvaluation(std::shared_ptr<knowledge::Service> service, std::string set_id) {
  std::lock_guard lock(set_tasks_mu_);
  // Checked under the same lock that covers Go: a run is either in the group before the close
  // cancels it or not started at all.
  if (set_tasks_closed_) return;
  set_tasks_.Go([this, service = std::move(service), set_id = std::move(set_id)](const Context& ctx) {
    auto evaluated = gov::EvaluateKnowledgeSet(ctx, *service, set_id);
    // The close is under way: the page is going and the outcome, whatever it is,
    // was cut short by it.
    if (ctx.Err()) return;
    if (evaluated) {
      EmitKnowledgeChanged("set_evaluated", evaluated->id);
    } else {
      // A failed result carries no record, so the event uses the id the task was given.
      EmitKnowledgeChanged("set_evaluation_failed", set_id);
    }
  });
}

// The flag is set first, so the group cannot grow while it is cancelled and waited for. The wait
// is outside the lock, so a late StartSetEvaluation returns at once instead of blocking until the
// tasks end.
void KnowledgeDesktop::CloseSetEvaluations() {
  {
    std::lock_guard lock(set_tasks_mu_);
    set_tasks_closed_ = true;
  }
  set_tasks_.Cancel();
  (void)set_tasks_.Wait();
}

namespace {

// The set as the begin left it, announced and handed to a background run.
Result<knowledge::KnowledgeSet> BeginAndRun(KnowledgeDesktop& bridge, std::shared_ptr<knowledge::Service> service,
                                            std::string_view set_id, bool resume) {
  // A refused begin returns here, before any event or background run.
  knowledge::KnowledgeSet running =
      TRY(gov::BeginKnowledgeSetEvaluation(bridge.BootContext(), *service, set_id, resume));
  // Announced before the task starts, so the page hears set_evaluating ahead of that run's
  // outcome.
  bridge.EmitKnowledgeChanged("set_evaluating", running.id);
  bridge.StartSetEvaluation(std::move(service), running.id);
  return running;
}

}  // namespace

// The save comes before the begin, so an error from the begin does not mean the set was left
// unsaved.
Result<knowledge::KnowledgeSet> KnowledgeSaveSet(KnowledgeDesktop& bridge, const gov::KnowledgeSetRequest& request) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  knowledge::KnowledgeSet saved = TRY(gov::SaveKnowledgeSet(bridge.BootContext(), *service, request));
  return BeginAndRun(bridge, std::move(service), saved.id, /*resume=*/false);
}

Result<knowledge::KnowledgeSet> KnowledgeSaveSetForTab(KnowledgeDesktop& bridge, std::string_view tab_id,
                                                       gov::KnowledgeSetRequest request) {
  const std::string project = TRY(bridge.KnowledgeProjectIDForTab(tab_id));
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  // Checked against the tab's project before anything is written; a failed check leaves the sets
  // as they were.
  TRY(gov::ValidateProjectKnowledgeSetReferences(*service, project, request));
  request.project_id = project;
  request.retrieval_scope = "current_project";
  return KnowledgeSaveSet(bridge, request);
}

Result<knowledge::KnowledgeSet> KnowledgeUpdateSet(KnowledgeDesktop& bridge, std::string_view set_id,
                                                   std::string_view name, std::string_view query,
                                                   bool continuous_sync) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  std::vector<knowledge::KnowledgeSet> sets = TRY(service->ListKnowledgeSets());
  const std::string_view id = strings::TrimSpace(set_id);
  // The id is compared after trimming, so " s1 " finds "s1". An unknown id is an error and never
  // creates a set.
  auto found = std::ranges::find_if(sets, [&](const knowledge::KnowledgeSet& s) { return s.id == id; });
  if (found == sets.end()) return Fail(knowledge::kErrObjectNotFound);
  // The save takes a whole request, so the fields not being edited are copied from the stored set.
  // A field left out here would reach the save with its default value, so a new request field
  // needs a line here too.
  gov::KnowledgeSetRequest request{
      .id = found->id,
      .name = strings::Trimmed(name),
      .project_id = found->project_id,
      .retrieval_scope = found->retrieval_scope,
      .query = strings::Trimmed(query),
      .include = found->include,
      .exclude = found->exclude,
      .pinned_item_ids = found->pinned_item_ids,
      .pinned_page_ids = found->pinned_page_ids,
      .source_ids = found->source_ids,
      .continuous_sync = continuous_sync,
  };
  return KnowledgeSaveSet(bridge, request);
}

Result<knowledge::KnowledgeSet> KnowledgeEvaluateSet(KnowledgeDesktop& bridge, std::string_view set_id, bool resume) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  return BeginAndRun(bridge, std::move(service), set_id, resume);
}

// The cancel goes through the service for this one set; the task group is left alone, as
// cancelling it would stop the other sets' runs as well.
Result<knowledge::KnowledgeSet> KnowledgeCancelSetEvaluation(KnowledgeDesktop& bridge, std::string_view set_id) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  return bridge.Announce(gov::CancelKnowledgeSetEvaluation(bridge.BootContext(), *service, set_id),
                         "knowledge_set_cancelled", [](const knowledge::KnowledgeSet& s) { return s.id; });
}

Result<knowledge::Source> KnowledgeSetSourceAuthorization(KnowledgeDesktop& bridge, std::string_view source_id,
                                                          bool enabled) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  return bridge.Announce(knowledge::SetSourceAuthorization(bridge.BootContext(), *service, source_id, enabled),
                         "source_authorization", [](const knowledge::Source& s) { return s.id; });
}

}  // namespace kestrune::desktop
