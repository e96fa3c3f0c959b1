// The controller's forks, branches and switches; their owner is session_branches.h.
#include "control/controller.h"
#include "control/session_branches.h"
#include "control/session_checkpoints.h"

namespace kestrune::control {

// An empty name leaves the copy unnamed, and true moves the controller to it.
Result<std::string> Controller::Fork(int64_t turn) { return branches_->Fork(turn, "", true); }

Result<std::string> Controller::ForkNamed(int64_t turn, std::string_view name) {
  return branches_->Fork(turn, name, true);
}

// Differs from ForkNamed only in the false: the copy is written, but the controller stays on the
// session it had.
Result<std::string> Controller::ForkSession(int64_t turn, std::string_view name) {
  return branches_->Fork(turn, name, false);
}

// Leaves to its caller the choice to move or stay, which the three forks above fix.
Result<std::string> Controller::forkNamed(int64_t turn, std::string_view name, bool move) {
  return branches_->Fork(turn, name, move);
}

Result<std::string> Controller::Branch(std::string_view name) { return branches_->Branch(name); }

Result<std::vector<agent::BranchInfo>> Controller::Branches() { return branches_->List(); }

Result<agent::BranchInfo> Controller::SwitchBranch(std::string_view query) { return branches_->Switch(query); }

std::string Controller::BranchTreeText() { return branches_->TreeText(); }

}  // namespace kestrune::control
