#include "desktop/tabs/controller_moves.h"

#include <utility>

namespace kestrune::desktop {

void ControllerMoves::Open(Follow follow) {
  std::lock_guard lock(mu_);
  if (!closed_) follow_ = std::move(follow);
}

void ControllerMoves::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  follow_ = nullptr;
  idle_.wait(lock, [&] { return running_ == 0; });
}

ControllerMoves::Follow ControllerMoves::enter() {
  std::lock_guard lock(mu_);
  if (closed_ || !follow_) return nullptr;
  ++running_;
  return follow_;
}

void ControllerMoves::leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void ControllerMoves::Moved(const std::string& tab_id) {
  {
    std::lock_guard lock(mu_);
    marked_.insert(tab_id);
    // A follow-up queued and not started yet reads the controller's path when it runs.
    // A mark alone is not one: a follower that could not follow yet gives its mark
    // back, and a move after it must still be followed.
    if (closed_ || !follow_ || !go_ || !queued_.insert(tab_id).second) return;
    ++running_;
  }
  // The task holds this owner, so Close waits for it rather than for its memory.
  go_("followControllerSession", [self = shared_from_this(), tab_id] {
    Follow follow;
    {
      std::lock_guard lock(self->mu_);
      self->queued_.erase(tab_id);
      follow = self->follow_;
    }
    if (follow) follow(tab_id, false);
    self->leave();
  });
}

void ControllerMoves::FollowDue(const std::string& tab_id) {
  {
    std::lock_guard lock(mu_);
    if (!marked_.contains(tab_id)) return;
  }
  Follow follow = enter();
  if (!follow) return;
  follow(tab_id, true);
  leave();
}

bool ControllerMoves::Due(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  return !closed_ && follow_ && marked_.contains(tab_id);
}

bool ControllerMoves::TakeMark(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  return marked_.erase(tab_id) > 0;
}

void ControllerMoves::KeepMarked(const std::string& tab_id) {
  std::lock_guard lock(mu_);
  if (!closed_) marked_.insert(tab_id);
}

}  // namespace kestrune::desktop
