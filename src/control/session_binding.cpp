// Binding a session path without loading a transcript, and binding a transcript the
// host already holds.
#include "agent/executor.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/log.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {

std::optional<mutation::Release> Controller::acquireBindingLease(std::string_view owner) {
  auto lease = bound_->Lease()->Acquire(Context::Background(), owner);
  if (lease) return std::move(*lease);
  // The old binding stands; host and user must not think otherwise.
  log::Warn("controller: session binding unchanged", {{"err", lease.error()}});
  emitNotice(event::Level::kWarn, "session binding unchanged: " + lease.error().Text());
  return std::nullopt;
}

void Controller::SetSessionPath(std::string_view path) {
  auto release = bound_->AcquireWriterLifecycle();
  if (auto lease = acquireBindingLease("controller-set-session-path")) {
    publishSessionBindingWriterHeld(nullptr, path, false);
    (*lease)();
  }
  release();
}

void Controller::EnsureSessionPath() {
  if (!SessionPath().empty() || session_dir_.empty()) return;
  SetSessionPath(agent::NewSessionPath(session_dir_, label_));
}

}  // namespace kestrune::control
