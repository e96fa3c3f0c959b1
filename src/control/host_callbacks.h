// The host's callbacks a session calls: after its checkpoint binding changed, when a
// message is shown otherwise than it was sent, and around a session recovery. A host
// may replace any of them at any time; a caller takes a copy and calls it.
//
//   HostCallbacks host;
//   host.SetCheckpointBindingChangedHandler([] { /* close the tab's changes */ });
//   if (auto changed = host.BindingChanged()) changed();   // never under the lock
//
// Its lock guards only the callbacks and is a leaf: none is called while it is held,
// so a callback may replace any of them. It is the session's host handlers, which the
// host sets through SessionAPI::HostHandlers().
#pragma once

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "control/session_abilities.h"
#include "control/session_recovery_handlers.h"

namespace kestrune::control {

class HostCallbacks final : public SessionHostHandlers {
 public:
  using DisplayRecorder = std::function<void(std::string_view sent, std::string_view displayed)>;
  struct Recovery {
    SessionRecoveryMetaFunc meta;
    SessionRecoveryBeginFunc begin;
    SessionRecoveredFunc recovered;
  };

  void SetCheckpointBindingChangedHandler(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    binding_changed_ = std::move(handler);
  }
  std::function<void()> BindingChanged() const {
    std::lock_guard lock(mu_);
    return binding_changed_;
  }

  void SetDisplayRecorder(DisplayRecorder recorder) {
    std::lock_guard lock(mu_);
    display_recorder_ = std::move(recorder);
  }
  DisplayRecorder displayRecorder() const {
    std::lock_guard lock(mu_);
    return display_recorder_;
  }

  // The metadata and adoption handlers are replaced together.
  void SetSessionRecoveryHandlers(SessionRecoveryMetaFunc meta, SessionRecoveredFunc recovered) override {
    std::lock_guard lock(mu_);
    recovery_.meta = std::move(meta);
    recovery_.recovered = std::move(recovered);
  }
  void SetSessionRecoveryBeginHandler(SessionRecoveryBeginFunc begin) override {
    std::lock_guard lock(mu_);
    recovery_.begin = std::move(begin);
  }
  Recovery recovery() const {
    std::lock_guard lock(mu_);
    return recovery_;
  }

 private:
  mutable std::mutex mu_;  // guards the callbacks below
  std::function<void()> binding_changed_;
  DisplayRecorder display_recorder_;
  Recovery recovery_;
};

}  // namespace kestrune::control
