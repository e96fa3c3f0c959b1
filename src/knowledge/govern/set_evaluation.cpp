/*
 * Moves knowledge sets through their evaluation states and runs the evaluations. Begin, cancel and
 * resume rewrite the stored record and raise its generation, while a run works on its own copy and
 * compares generations before it commits. The commit is also conditioned on the record as re-read,
 * which covers a writer arriving after that comparison. Background refreshes share two flags under
 * one mutex, which merge triggers into a single task that evaluates the continuous sets one after
 * another.
 */
#include "knowledge/govern/set_evaluation.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/govern/set_materialize.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/policy.h"
#include "knowledge/rewrite.h"
#include "knowledge/store.h"

namespace kestrune::knowledge::govern {

namespace {

// Whether the stored set still belongs to the run of generation.
bool EvaluationOwnsSet(const KnowledgeSet& stored, uint64_t generation) {
  // The stored generation is normalised just as the run's was. An imported set stored with
  // generation 0 is run as generation 1 and would otherwise not be recognised as its own.
  return effectiveKnowledgeSetGeneration(stored.evaluation_generation) == generation && !stored.cancel_requested &&
         stored.evaluation_state != "cancelled";
}

// Whether a resumed begin may keep the checkpoint. A failed record holds only the
// lists its run began with, so continuing from its cursor would lose the hits of the
// pages read before the failure and still end complete.
bool EvaluationKeepsCheckpoint(const KnowledgeSet& set, uint64_t watermark) {
  // Zero marks a cleared checkpoint. Without the first test, a cleared set would count as
  // resumable whenever the search watermark is 0 too.
  return set.evaluation_watermark != 0 && set.evaluation_watermark == watermark && set.evaluation_state != "failed";
}

// Commits the run's outcome on the stored record as re-read. Losing the race to
// another writer drops the outcome like any superseded one.
Result<KnowledgeSet> EvaluationCommit(const Context& ctx, Service& service, KnowledgeSet& set,
                                      const StoredObject& read, std::string_view verb, std::string_view reason,
                                      bool* lost) {
  // The fresh time is stored and also enters the operation id, which tells this outcome apart from
  // the set's earlier ones.
  set.updated_at = utcNow(service.clock());
  CommitRequest request;
  request.operation_id = stableID("op", {verb, set.id, FormatRFC3339Nano(set.updated_at)});
  request.reason = std::string(reason);
  // The upsert writes the run's whole copy, including name and query, so it would undo a
  // concurrent save if the precondition below did not hold it back.
  request.mutations.push_back(TRY(NewUpsert("knowledge_set", set.id, set)));
  request.preconditions.push_back(expectStored(read));
  // The hook sits between the ownership check and the commit, the gap that only the precondition
  // covers.
  if (service.setEvaluationBeforeCommitHook) service.setEvaluationBeforeCommitHook();
  auto committed = service.store().Commit(ctx, request);
  if (committed) return set;
  if (!isStalePrecondition(committed.error())) return Fail(committed.error());
  *lost = true;
  // The caller gets what the other writer stored, not the dropped outcome.
  KnowledgeSet stored;
  TRY(service.store().Get("knowledge_set", set.id, &stored));
  return stored;
}

// The flag for a lost race is not needed here, since both ways out return the set as stored.
Result<KnowledgeSet> EvaluationAfterSuccess(const Context& ctx, Service& service, KnowledgeSet& set,
                                            uint64_t generation) {
  KnowledgeSet stored;
  StoredObject read = TRY(service.store().Get("knowledge_set", set.id, &stored));
  if (!EvaluationOwnsSet(stored, generation)) return stored;
  bool lost = false;
  return EvaluationCommit(ctx, service, set, read, "evaluate-set", "materialize dynamic knowledge set", &lost);
}

// A superseded run reports no failure: the record now stored belongs to someone else and comes
// back as a success.
Result<KnowledgeSet> EvaluationAfterFailure(const Context& ctx, Service& service, KnowledgeSet& set,
                                            uint64_t generation, const Error& failure) {
  KnowledgeSet stored;
  auto read = service.store().Get("knowledge_set", set.id, &stored);
  // Both errors are reported, the run's own failure first.
  if (!read) return Fail(Errorf("%v; persist failed checkpoint: %w", failure, read.error()));
  if (!EvaluationOwnsSet(stored, generation)) return stored;
  set.evaluation_state = "failed";
  set.evaluation_error = failure.Text();
  // Building the mutation once beforehand lets a record that cannot be turned into one return its
  // own error, without the text about persisting the checkpoint.
  if (auto mutation = NewUpsert("knowledge_set", set.id, set); !mutation) return Fail(mutation.error());
  bool lost = false;
  auto committed = EvaluationCommit(ctx, service, set, *read, "evaluate-set-failed",
                                    "persist resumable knowledge set evaluation failure", &lost);
  if (!committed) return Fail(Errorf("%v; persist failed checkpoint: %w", failure, committed.error()));
  if (lost) return committed;
  // The stored failure record travels with the error, for callers that show it.
  return Fail(Error::WithDetail(failure.Text(), *committed, {failure}));
}

void RefreshTask(const Context& ctx, Service& service) {
  Service::SetRefreshState& state = service.setRefresh();
  for (;;) {
    if (Error err = refreshContinuousKnowledgeSets(ctx, service)) {
      log::Warn("knowledge set refresh failed", {{"err", err}});
    }
    // Checking again and clearing refreshing happen under one lock. A trigger therefore either
    // lands before the check and gets another pass, or finds refreshing false and starts a new
    // task.
    std::lock_guard lock(state.mu);
    // Once the context has ended, a requested further pass is dropped.
    if (!state.again || ctx.Done()) {
      state.refreshing = false;
      state.again = false;
      return;
    }
    state.again = false;
  }
}

}  // namespace

Result<KnowledgeSet> BeginKnowledgeSetEvaluation(const Context& ctx, Service& service, std::string_view set_id,
                                                 bool resume) {
  const std::string id(strings::TrimSpace(set_id));
  {
    // Reading the set first makes a missing set fail as such, before the search watermark is asked
    // for.
    KnowledgeSet probe;
    TRY(service.store().Get("knowledge_set", id, &probe));
  }
  const uint64_t watermark = TRY(knowledgeSearchWatermark(service));
  return rewriteKnowledgeSet(ctx, service, id, "begin-set-evaluation", {resume ? "true" : "false"},
                             "publish cancellable knowledge set evaluation", [&](KnowledgeSet& set, const Time&) {
                               if (!resume || !EvaluationKeepsCheckpoint(set, watermark))
                                 clearKnowledgeSetCheckpoint(set);
                               set.cancel_requested = false;
                               set.evaluation_state = "running";
                               set.evaluation_error.clear();
                               // A run that started at generation 2 finds 3 on its re-read and
                               // drops its outcome.
                               set.evaluation_generation += 1;
                             });
}

Result<KnowledgeSet> CancelKnowledgeSetEvaluation(const Context& ctx, Service& service, std::string_view set_id) {
  const std::string id(strings::TrimSpace(set_id));
  // The checkpoint and lists stay as they are, so a later resume at the same watermark can
  // continue from them.
  return rewriteKnowledgeSet(ctx, service, id, "cancel-set", {}, "cancel knowledge set evaluation",
                             [](KnowledgeSet& set, const Time&) {
                               set.cancel_requested = true;
                               set.evaluation_state = "cancelled";
                               set.evaluation_generation += 1;
                             });
}

Result<KnowledgeSet> ResumeKnowledgeSetEvaluation(const Context& ctx, Service& service, std::string_view set_id) {
  const std::string id(strings::TrimSpace(set_id));
  {
    KnowledgeSet probe;
    TRY(service.store().Get("knowledge_set", id, &probe));
  }
  const uint64_t watermark = TRY(knowledgeSearchWatermark(service));
  TRY(rewriteKnowledgeSet(ctx, service, id, "resume-set", {}, "resume knowledge set evaluation",
                          [&](KnowledgeSet& set, const Time&) {
                            // Both the flag and the "cancelled" state have to go, as
                            // EvaluateKnowledgeSet returns early on either.
                            set.cancel_requested = false;
                            if (!EvaluationKeepsCheckpoint(set, watermark)) clearKnowledgeSetCheckpoint(set);
                            set.evaluation_state = "queued";
                            set.evaluation_generation += 1;
                          }));
  return EvaluateKnowledgeSet(ctx, service, id);
}

Result<KnowledgeSet> EvaluateKnowledgeSet(const Context& ctx, Service& service, std::string_view set_id) {
  const std::string id(strings::TrimSpace(set_id));
  // The lock is taken before the set is read, so a caller that waited for another run sees its
  // result and can return below without searching.
  std::lock_guard lock(service.knowledgeSetEvaluationLock(id));
  KnowledgeSet set;
  TRY(service.store().Get("knowledge_set", id, &set));
  if (set.cancel_requested || set.evaluation_state == "cancelled") return set;
  const uint64_t watermark = TRY(knowledgeSearchWatermark(service));
  if (knowledgeSetCurrent(set, watermark)) return set;
  set.evaluation_generation = effectiveKnowledgeSetGeneration(set.evaluation_generation);
  // Kept apart from set, which materializeKnowledgeSet works on and may change.
  const uint64_t generation = set.evaluation_generation;
  if (Error err = materializeKnowledgeSet(ctx, service, set)) {
    return EvaluationAfterFailure(ctx, service, set, generation, err);
  }
  return EvaluationAfterSuccess(ctx, service, set, generation);
}

void scheduleContinuousKnowledgeSetRefresh(Service& service) {
  Service::SetRefreshState& state = service.setRefresh();
  {
    std::lock_guard lock(state.mu);
    if (state.refreshing) {
      // However many triggers arrive during a pass, they set one flag and cause one further pass.
      state.again = true;
      return;
    }
    // Set before the task starts, so a second trigger cannot start another. The lock is released
    // before the hand-over because the task takes the same mutex.
    state.refreshing = true;
  }
  service.tasks().Go([&service](const Context& ctx) { RefreshTask(ctx, service); });
}

Error refreshContinuousKnowledgeSets(const Context& ctx, Service& service) {
  std::vector<KnowledgeSet> sets = TRY(service.ListKnowledgeSets());
  std::vector<Error> failures;
  for (const KnowledgeSet& set : sets) {
    if (!set.continuous_sync) continue;
    if (Error err = ctx.Err()) {
      failures.push_back(err);
      break;
    }
    // The listed record supplies just the id and the flag; the evaluation reads the set afresh
    // under its lock.
    auto evaluated = EvaluateKnowledgeSet(ctx, service, set.id);
    if (!evaluated) failures.push_back(Errorf("knowledge set %s: %w", set.id, evaluated.error()));
  }
  return Join(failures);
}

}  // namespace kestrune::knowledge::govern
