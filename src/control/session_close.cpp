// Closing a session: admission closes for good, the running turn is cancelled and
// waited for, the background jobs stop, the session-end hook and the cleanup run once.
#include "base/context.h"
#include "base/log.h"
#include "control/bound_session.h"
#include "control/collaborators.h"
#include "control/host_callbacks.h"
#include "control/session_close.h"
#include "control/turn_admission.h"
#include "jobs/manager.h"
#include "mutation/lease.h"

namespace kestrune::control {

SessionClose::SessionClose(Parts parts) : parts_(std::move(parts)) {}

void SessionClose::QuiesceForeground() {
  CancelFunc cancel;
  {
    // The rewind lifecycle first: a rewind in progress completes before admission closes.
    auto rewind = parts_.bound->HoldLifecycle();
    cancel = parts_.admission->Close();  // the parked turns' bodies never run
  }
  if (parts_.drop_prompts) parts_.drop_prompts();
  if (cancel) cancel();
  parts_.admission->WaitIdle();
}

void SessionClose::Close(bool run_session_end_hook, bool async_jobs) {
  auto release_lifecycle = parts_.bound->AcquireWriterLifecycle();
  // A closed lease, or one a reject recovery blocks, cannot be had; closing still
  // goes on, as nothing can apply a reject through such a lease meanwhile.
  auto lease = parts_.bound->Lease()->Acquire(Context::Background(), "controller-close");
  // Only the first close goes on from here, so what follows runs once.
  if (parts_.closing->exchange(true)) {
    if (lease) (*lease)();
    release_lifecycle();
    return;
  }
  if (parts_.reject) parts_.reject->Retire("controller close");
  if (parts_.host) {
    if (auto handler = parts_.host->BindingChanged()) handler();
  }
  if (lease) (*lease)();
  release_lifecycle();
  QuiesceForeground();
  const bool started = parts_.started && parts_.started();
  if (run_session_end_hook && started && parts_.session_end) parts_.session_end();
  if (parts_.jobs) {
    if (async_jobs) {
      parts_.jobs->CloseAsync();
    } else {
      parts_.jobs->Close();
    }
  }
  if (parts_.reject) {
    if (Error err = parts_.reject->Close())
      log::Warn("controller: close selective reject service", {{"err", err}});
  }
  if (parts_.cleanup) parts_.cleanup();
}

}  // namespace kestrune::control
