// Moving a session's binding: the bound path (and, when asked, the agent's
// transcript) changes, and every part that follows the binding is told, in one order:
// the transcript, the bound path, goal mode, the composer, the checkpoint side (a
// retiring reject, the goal state file, the checkpoint store, the reject service, the
// host, previewed rewind plans), then the background jobs. It takes the locks of the
// bound session in their order, the writer lifecycle, the lease, then the rewind
// lifecycle, and holds a lock of its own from the path's change until the last
// follower was told: a reader of the settled path never sees a path the host has not
// been told of yet.
//
//   BindingPublication publication(bound, followers, sink);
//   if (Error err = publication.Publish(session, path, /*replace_session=*/true)) ...
//   publication.PublishLocked(nullptr, branch_path, false);   // rewind lifecycle held
//   std::string path = publication.SettledPath();               // never under a follower
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mutation/lease.h"

namespace kestrune::agent {
class Session;
}
namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

class BoundSession;

class BindingPublication {
 public:
  using PathStep = std::function<void(std::string_view path)>;
  // What follows the binding, each told in the order of the fields; any may be null.
  struct Followers {
    // Takes the new transcript; only when the publication replaces it.
    std::function<void(std::shared_ptr<agent::Session>)> conversation;
    PathStep goal_mode;
    PathStep composer;
    // The session's own reject stops starting before the checkpoint store moves.
    std::function<void()> retire_reject;
    PathStep goal_state;
    // The checkpoint store, with the rewind lifecycle held.
    PathStep checkpoints;
    PathStep reject;
    // The host's handler as it is at the time of the move.
    std::function<std::function<void()>()> binding_changed;
    // Previewed rewind plans no longer apply to the new binding.
    std::function<void()> invalidate_rewinds;
    PathStep jobs;
  };

  // bound must outlive the owner; sink may be null.
  BindingPublication(BoundSession& bound, Followers followers, std::shared_ptr<event::Sink> sink);
  BindingPublication(const BindingPublication&) = delete;
  BindingPublication& operator=(const BindingPublication&) = delete;

  // Binds path (and, when replace_session is set, session); fails with the lease's
  // error and changes nothing when the lease cannot be had.
  Error Publish(std::shared_ptr<agent::Session> session, std::string_view path, bool replace_session);
  // The same for a caller that holds the writer lifecycle and the lease, and for one
  // that holds the rewind lifecycle as well.
  void PublishWriterHeld(std::shared_ptr<agent::Session> session, std::string_view path, bool replace_session);
  void PublishLocked(std::shared_ptr<agent::Session> session, std::string_view path, bool replace_session);

  // The release of the lease for owner, or none after telling host and user that the
  // binding stands.
  std::optional<mutation::Release> AcquireLease(std::string_view owner);

  // The bound path once every follower of the move that bound it was told, the host
  // among them: a move under way is waited for. Never called from a follower.
  std::string SettledPath() const;

 private:
  void rebindCheckpointsLocked(std::string_view path);

  BoundSession& bound_;
  const Followers followers_;
  const std::shared_ptr<event::Sink> sink_;
  // Held from the path's change until the last follower was told; taken after the
  // rewind lifecycle.
  mutable std::mutex telling_;
};

}  // namespace kestrune::control
