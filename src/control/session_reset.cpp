// What the controller passes to the session's lifecycle (session_lifecycle.h) beside
// the turns group, which asks it for the names and for making, clearing and resuming
// the session, and the branches group, which asks it for deleting one: the teardown,
// the clock and the pending cleanups.
#include "control/controller.h"
#include "control/goal_mode.h"
#include "control/session_agent.h"
#include "control/session_lifecycle.h"

namespace kestrune::control {

SessionTeardown* Controller::Teardown() { return life_.get(); }

void Controller::SetClock(const Clock* clock) {
  goal_mode_->SetClock(clock);
  life_->SetClock(clock);
}

void Controller::EnsureSessionPath() { life_->EnsureSessionPath(); }

Error Controller::ReconcileCleanupPending(std::string_view session_dir) {
  return life_->ReconcileCleanupPending(session_dir);
}

void Controller::SetTeardownGrace(std::chrono::nanoseconds grace) { life_->SetTeardownGrace(grace); }

}  // namespace kestrune::control
