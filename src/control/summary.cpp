// Shortening the bound conversation in place: the part from a turn's start to the
// end, or the part before it, becomes one model-written summary. The whole summary,
// the model call included, runs in one snapshot transaction, and the captured binding
// tells whether anything moved before the transaction began. Afterwards the turns'
// message indices no longer match the transcript, so their boundaries are forgotten.
#include "control/summary.h"

#include "agent/executor.h"
#include "agent/store/session_store.h"
#include "base/format.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "control/session_snapshots.h"

#include "control/session_checkpoints.h"
#include "control/session_rewinds.h"
#include "event/event.h"

namespace kestrune::control {
namespace {

const Error kErrSummarizeRunning = Error::New("cannot summarize while a turn is running");

// Whether a failed rewrite still left the shortened transcript on disk for good.
bool TranscriptKept(const Error& err) {
  const auto* persistence = err.As<agent::SessionPersistenceError>();
  return persistence != nullptr && persistence->transcript_committed && persistence->transcript_durable;
}

}  // namespace

Error Controller::SummarizeFrom(const Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, true);
}

Error Controller::SummarizeUpTo(const Context& ctx, int64_t turn) {
  return summarizeAt(ctx, turn, false);
}

void Controller::SetSummarizeBeforeWriterAcquire(std::function<void()> fn) {
  snapshots_->SetBeforeSummaryWait(std::move(fn));
}

SummarizeBinding Controller::captureSummarizeBinding() const {
  return {executor_ ? executor_->Session() : nullptr, SessionPath(), checkpoints_->Manager()->restoreBinding()};
}

bool Controller::summarizeBindingCurrent(const SummarizeBinding& binding) const {
  return executor_ && executor_->Session() == binding.session && SessionPath() == binding.path &&
         checkpoints_->Manager()->bindingCurrent(binding.checkpoints);
}

Error Controller::summarizeAt(const Context& ctx, int64_t turn, bool from) {
  if (!executor_) return branchFail(kErrCheckpointsUnavailable);
  if (Running()) return branchFail(kErrSummarizeRunning);
  SummarizeBinding binding = captureSummarizeBinding();
  snapshots_->RunBeforeSummaryWait();
  auto release = bound_->AcquireWriterLifecycle();
  Error err = withSnapshotTransactionWriterHeld([&] { return summarizeLocked(ctx, turn, from, binding); });
  release();
  return branchFail(err);
}

Error Controller::summarizeLocked(const Context& ctx, int64_t turn, bool from,
                                  const SummarizeBinding& binding) {
  if (Running()) return kErrSummarizeRunning;
  if (!summarizeBindingCurrent(binding)) return kErrSummarizeBindingChanged;
  CheckpointBoundary boundary = checkpoints_->Manager()->boundaryForBinding(binding.checkpoints, turn);
  if (!boundary.current) return kErrSummarizeBindingChanged;
  if (!boundary.found) return Errorf("summarize unavailable for turn %d (resumed session)", turn);
  TRY(from ? executor_->SummarizeFrom(ctx, boundary.index) : executor_->SummarizeUpTo(ctx, boundary.index));
  if (!summarizeBindingCurrent(binding)) return kErrSummarizeBindingChanged;
  Error saved = snapshotLockedForSummarizeBinding(binding);
  if (saved && (saved.Is(kErrSummarizeBindingChanged) || !TranscriptKept(saved))) return saved;
  if (clearCheckpointBoundsLifecycleHeld(binding.checkpoints)) return saved;
  return Join({saved, kErrSummarizeBindingChanged});
}

Error Controller::snapshotLockedForSummarizeBinding(const SummarizeBinding& binding) {
  return snapshotLockedForBinding(false, true, false, &binding);
}

bool Controller::clearCheckpointBoundsLifecycleHeld(const CheckpointStoreBinding& binding) {
  if (!checkpoints_->Manager()->clearBoundsForBinding(binding)) return false;
  rewinds_->Invalidate();
  return true;
}

}  // namespace kestrune::control
