// The session's names, and making, clearing, resuming and ending its conversation, as
// the controller passes them to their owner (session_lifecycle.h).
#include "control/controller.h"
#include "control/goal_mode.h"
#include "control/session_agent.h"
#include "control/session_lifecycle.h"

namespace kestrune::control {

const std::string& Controller::Label() const { return life_->Label(); }

const std::string& Controller::WorkspaceRoot() const { return life_->WorkspaceRoot(); }

const std::string& Controller::SessionDir() const { return life_->SessionDir(); }

SessionTeardown* Controller::Teardown() { return life_.get(); }

void Controller::SetClock(const Clock* clock) {
  goal_mode_->SetClock(clock);
  life_->SetClock(clock);
}

void Controller::ResetPlannerSession() { agent_->ResetPlannerSession(); }

void Controller::SetSessionPath(std::string_view path) { life_->SetSessionPath(path); }

void Controller::EnsureSessionPath() { life_->EnsureSessionPath(); }

Error Controller::NewSession() { return life_->NewSession(); }

Error Controller::ClearSession() { return life_->ClearSession(); }

void Controller::Resume(std::shared_ptr<agent::Session> session, std::string_view path) {
  life_->Resume(std::move(session), path);
}

SessionDestroyHandle Controller::BeginDestroySession(std::string_view path) {
  return life_->BeginDestroySession(path);
}

bool Controller::IsDestroyingSession(std::string_view path) { return life_->IsDestroyingSession(path); }

Error Controller::ReconcileCleanupPending(std::string_view session_dir) {
  return life_->ReconcileCleanupPending(session_dir);
}

void Controller::SetTeardownGrace(std::chrono::nanoseconds grace) { life_->SetTeardownGrace(grace); }

}  // namespace kestrune::control
