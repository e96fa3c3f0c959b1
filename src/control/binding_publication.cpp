#include "control/binding_publication.h"

#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "control/bound_session.h"
#include "event/event.h"
#include "event/sink.h"
#include "i18n/shown.h"
#include "mutation/refusal.h"

namespace kestrune::control {

BindingPublication::BindingPublication(BoundSession& bound, Followers followers, std::shared_ptr<event::Sink> sink)
    : bound_(bound), followers_(std::move(followers)), sink_(std::move(sink)) {}

Error BindingPublication::Publish(std::shared_ptr<agent::Session> session, std::string_view path,
                                  bool replace_session) {
  auto release_lifecycle = bound_.AcquireWriterLifecycle();
  auto lease = bound_.Lease()->Acquire(Context::Background(), "controller-rebind");
  if (!lease) {
    release_lifecycle();
    // A fork, branch or switch refused: the person reads why.
    return mutation::SaidRefusal(lease.error());
  }
  PublishWriterHeld(std::move(session), path, replace_session);
  (*lease)();
  release_lifecycle();
  return {};
}

void BindingPublication::PublishWriterHeld(std::shared_ptr<agent::Session> session, std::string_view path,
                                           bool replace_session) {
  auto rewind = bound_.HoldLifecycle();
  PublishLocked(std::move(session), path, replace_session);
}

void BindingPublication::PublishLocked(std::shared_ptr<agent::Session> session, std::string_view path,
                                       bool replace_session) {
  // A host that reads the new path while the followers are still told would judge the
  // binding before it heard of the move (and, for a desktop tab, build the session
  // again on the one it left).
  std::lock_guard telling(telling_);
  if (replace_session && followers_.conversation) followers_.conversation(std::move(session));
  bound_.SetPathLifecycleHeld(path);
  if (followers_.goal_mode) followers_.goal_mode(path);
  if (followers_.composer) followers_.composer(path);
  rebindCheckpointsLocked(path);
  if (followers_.jobs) followers_.jobs(path);
}

void BindingPublication::rebindCheckpointsLocked(std::string_view path) {
  if (followers_.retire_reject) followers_.retire_reject();
  if (followers_.goal_state) followers_.goal_state(path);
  if (followers_.checkpoints) followers_.checkpoints(path);
  if (followers_.reject) followers_.reject(path);
  if (followers_.binding_changed) {
    if (auto handler = followers_.binding_changed()) handler();
  }
  if (followers_.invalidate_rewinds) followers_.invalidate_rewinds();
}

std::string BindingPublication::SettledPath() const {
  std::lock_guard telling(telling_);
  return bound_.Path();
}

std::optional<mutation::Release> BindingPublication::AcquireLease(std::string_view owner) {
  auto lease = bound_.Lease()->Acquire(Context::Background(), owner);
  if (lease) return std::move(*lease);
  // The old binding stands; host and user must not think otherwise.
  log::Warn("controller: session binding unchanged", {{"err", lease.error()}});
  if (sink_) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::Level::kWarn;
    e.text =
        i18n::SayF(i18n::text::kNoticeSessionBindingUnchangedFmt, mutation::SaidRefusalText(lease.error()));
    sink_->Emit(e);
  }
  return std::nullopt;
}

}  // namespace kestrune::control
