// Evaluating knowledge sets: publishing a run, running it under the set's evaluation
// lock, cancelling and resuming, and the one background task per service that keeps
// the sets marked for continuous synchronisation current.
//
//   TRY(govern::BeginKnowledgeSetEvaluation(ctx, service, id, /*resume=*/false));
//   auto set = TRY(govern::EvaluateKnowledgeSet(ctx, service, id));  // blocks for the run
//   auto ready = TRY(knowledge::ReadyKnowledgeSet(service, id));      // only a current set
//
// A run remembers the generation it started with and commits its outcome only while
// the stored set still has it and no cancellation: every save, begin, cancel and
// resume raises the generation, so their effect is never overwritten by a run that
// started before them.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "knowledge/records.h"
#include "knowledge/service.h"

namespace kestrune::knowledge::govern {

// Publishes a cancellable run ("running", a new generation). The checkpoint is kept
// only with resume on, an unchanged watermark and a set that did not fail.
Result<KnowledgeSet> BeginKnowledgeSetEvaluation(const Context& ctx, Service& service, std::string_view set_id,
                                                 bool resume);

// Runs the evaluation and commits its outcome; returns the set as stored after it.
// A failed run is stored as "failed"; its error carries that stored record
// (err.As<KnowledgeSet>()) and wraps the run's failure. An outcome
// superseded by another writer is dropped and the stored set returned without error.
Result<KnowledgeSet> EvaluateKnowledgeSet(const Context& ctx, Service& service, std::string_view set_id);

// Marks the set cancelled; a running evaluation stops before its next search page.
Result<KnowledgeSet> CancelKnowledgeSetEvaluation(const Context& ctx, Service& service, std::string_view set_id);

// Queues the set again (checkpoint kept as for a resumed begin) and runs it here.
Result<KnowledgeSet> ResumeKnowledgeSetEvaluation(const Context& ctx, Service& service, std::string_view set_id);

// Starts the refresh task, or asks the running one for one more pass; returns at once.
// The task belongs to the service's task group, so it ends with the service.
void scheduleContinuousKnowledgeSetRefresh(Service& service);

// One pass over the continuous sets in listing order. A failing set does not stop the
// pass; the failures come back joined. Stops before the next set once ctx ended.
Error refreshContinuousKnowledgeSets(const Context& ctx, Service& service);

}  // namespace kestrune::knowledge::govern
