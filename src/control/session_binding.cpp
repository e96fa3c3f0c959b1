// Binding a session path without loading a transcript, and binding a transcript the
// host already holds.
#include "agent/executor.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "mutation/lease.h"

namespace kestrune::control {

void Controller::SetSessionPath(std::string_view path) {
  auto release = bound_->AcquireWriterLifecycle();
  if (auto lease = publication_->AcquireLease("controller-set-session-path")) {
    publication_->PublishWriterHeld(nullptr, path, false);
    (*lease)();
  }
  release();
}

void Controller::EnsureSessionPath() {
  if (!SessionPath().empty() || session_dir_.empty()) return;
  SetSessionPath(agent::NewSessionPath(session_dir_, label_));
}

}  // namespace kestrune::control
