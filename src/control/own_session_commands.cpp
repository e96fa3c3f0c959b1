#include "control/own_session_commands.h"

#include <string>

#include "control/approved_plans.h"
#include "control/session_branches.h"
#include "control/session_lifecycle.h"
#include "control/session_rewinds.h"
#include "control/snapshot_pipeline.h"
#include "i18n/shown.h"

namespace kestrune::control {

namespace {

// What the local commands say of a session without branches, and of one that cannot be reset.
Error NoBranches() { return i18n::SayError(i18n::text::kNoticeNoSessionCommands); }
Error NoReset() { return i18n::SayError(i18n::text::kNoticeSessionCannotBeReset); }

}  // namespace

std::string OwnSessionCommands::BranchTreeText() { return owners_.branches->TreeText(); }

Error OwnSessionCommands::Branch(std::string_view name) {
  if (!owners_.moves) return NoBranches();
  (void)owners_.branches->Branch(name);  // its failure is its own notice
  return {};
}

Error OwnSessionCommands::ForkNamed(int64_t index, std::string_view name, bool switch_to) {
  if (!owners_.moves) return NoBranches();
  (void)owners_.branches->Fork(index, name, switch_to);  // its failure is its own notice
  return {};
}

Error OwnSessionCommands::SwitchBranch(std::string_view target) {
  if (!owners_.moves) return NoBranches();
  (void)owners_.branches->Switch(target);  // its failure is its own notice
  return {};
}

std::vector<int64_t> OwnSessionCommands::CheckpointTurns() { return owners_.rewinds->CheckpointTurns(); }

Error OwnSessionCommands::Rewind(int64_t turn, RewindScope scope) {
  (void)owners_.rewinds->Rewind(turn, scope);  // its failure is its own notice
  return {};
}

Error OwnSessionCommands::NewSession() { return owners_.moves ? owners_.life->NewSession() : NoReset(); }

Error OwnSessionCommands::ClearSession() { return owners_.moves ? owners_.life->ClearSession() : NoReset(); }

Error OwnSessionCommands::SnapshotSession() { return owners_.saves->Save(false, false, false); }

void OwnSessionCommands::PlanExec(std::string_view line, std::string_view display) {
  owners_.plans->StartPlanExec(line, display);
}

}  // namespace kestrune::control
