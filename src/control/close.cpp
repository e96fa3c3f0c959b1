// Closing a controller: admission closes for good, the running turn is cancelled and
// waited for, the background jobs stop, the session-end hook and the cleanup run once.
#include "base/log.h"
#include "control/session_approvals.h"
#include "control/collaborators.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "control/questions.h"
#include "control/session_lifecycle.h"
#include "control/guarded_turns.h"
#include "control/turn_admission.h"
#include "control/turn_run.h"
#include "jobs/manager.h"
#include "mutation/lease.h"

namespace kestrune::control {

void Controller::QuiesceForeground() {
  CancelFunc cancel;
  {
    // The rewind lifecycle first: a rewind in progress completes before admission closes.
    auto rewind = bound_->HoldLifecycle();
    cancel = turns_->Admission().Close();  // the parked turns' bodies never run
  }
  approvals_->dropQuestions();
  if (approvals_) approvals_->clearAll();
  if (cancel) cancel();
  turns_->Admission().WaitIdle();
}

void Controller::close(bool run_session_end_hook, bool async_jobs) {
  auto release_lifecycle = bound_->AcquireWriterLifecycle();
  // A closed lease, or one a reject recovery blocks, cannot be had; closing still
  // goes on, as nothing can apply a reject through such a lease meanwhile.
  auto lease = bound_->Lease()->Acquire(Context::Background(), "controller-close");
  // Only the first close goes on from here, so what follows runs once.
  if (close_started_->exchange(true)) {
    if (lease) (*lease)();
    release_lifecycle();
    return;
  }
  if (reject_service_) reject_service_->Retire("controller close");
  if (auto handler = checkpointBindingChangedHandler()) handler();
  if (lease) (*lease)();
  release_lifecycle();
  QuiesceForeground();
  const bool started = run_->Started();
  if (run_session_end_hook && started && hooks_) hooks_->SessionEnd(Context::Background());
  if (jobs::Manager* jobs = life_->Jobs()) {
    if (async_jobs) {
      jobs->CloseAsync();
    } else {
      jobs->Close();
    }
  }
  if (reject_service_) {
    if (Error err = reject_service_->Close())
      log::Warn("controller: close selective reject service", {{"err", err}});
  }
  if (cleanup_) cleanup_();
}

}  // namespace kestrune::control
