// Binding a session path without loading a transcript, and binding a transcript the
// host already holds.
#include "agent/executor.h"
#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "base/log.h"
#include "control/controller.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {

std::optional<mutation::Release> Controller::acquireBindingLease(std::string_view owner) {
  auto lease = lease_->Acquire(Context::Background(), owner);
  if (lease) return std::move(*lease);
  // The old binding stands; host and user must not think otherwise.
  log::Warn("controller: session binding unchanged", {{"err", lease.error()}});
  emitNotice(event::Level::kWarn, "session binding unchanged: " + lease.error().Text());
  return std::nullopt;
}

void Controller::SetSessionPath(std::string_view path) {
  auto release = acquireWriterLifecycle();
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

void Controller::AdoptHistory(const std::vector<provider::Message>& messages, std::string_view path) {
  if (messages.empty()) {
    if (!path.empty()) SetSessionPath(path);
    return;
  }
  if (!path.empty()) {
    // A clone of the stored transcript keeps its persistence state, so the next
    // snapshot continues the file instead of conflicting with it.
    if (auto loaded = agent::LoadSession(path); loaded && *loaded) {
      if (auto clone = agent::CloneWithMessagesIfCompatible(loaded->get(), messages)) {
        Resume(std::move(clone), path);
        return;
      }
    }
  }
  auto empty = agent::NewSessionWithMessages({});
  Resume(agent::CloneWithMessages(empty.get(), messages), path);
}

}  // namespace kestrune::control
