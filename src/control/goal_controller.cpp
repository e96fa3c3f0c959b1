// The session interface's goal and research operations, over the controller's own
// goal mode.
#include "autoresearch/store.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/goal_mode.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "event/event.h"
#include "provider/message.h"

namespace kestrune::control {

GoalModeParts Controller::goalModeParts() {
  GoalModeParts parts;
  parts.sink = sink_;
  if (agent_->Converses()) parts.agent = agent_;
  if (!strings::TrimSpace(workspace_root_).empty()) parts.research = autoresearch::NewStore(workspace_root_);
  parts.set_plan_mode = [approvals = std::weak_ptr<SessionApprovals>(approvals_)](bool on) {
    if (auto a = approvals.lock()) a->switchPlanMode(on);
  };
  return parts;
}

autoresearch::Store* Controller::autoResearch() const {
  return goal_mode_->researchStore();
}

void Controller::SetGoal(std::string_view text) {
  goal_mode_->SetGoalWithResearchMode(text, GoalResearchMode::kAuto);
}

void Controller::SetGoalWithResearchMode(std::string_view text, GoalResearchMode mode) {
  goal_mode_->SetGoalWithResearchMode(text, mode);
}

void Controller::ClearGoal() {
  goal_mode_->SetGoalWithResearchMode("", GoalResearchMode::kAuto);
}

std::string Controller::Goal() const {
  return goal_mode_->CurrentGoal();
}

std::string Controller::GoalStatus() const {
  return goal_mode_->StatusForDisplay();
}

void Controller::GoalStrict(bool strict) {
  goal_mode_->SetGoalStrict(strict);
}

std::optional<autoresearch::Summary> Controller::AutoResearchSummary() const {
  return goal_mode_->research().Summary(goal_mode_->CurrentAutoResearchTaskID());
}

std::optional<std::vector<autoresearch::Summary>> Controller::AutoResearchList() const {
  return goal_mode_->research().List();
}

std::optional<std::vector<autoresearch::Finding>> Controller::AutoResearchFindings(int count) const {
  return goal_mode_->research().Findings(goal_mode_->CurrentAutoResearchTaskID(), count);
}

Error Controller::RecordAutoResearchEvidence(std::string_view criterion_id,
                                             const AutoResearchEvidenceInput& input) {
  return goal_mode_->research().RecordEvidence(goal_mode_->CurrentAutoResearchTaskID(), criterion_id, input);
}

}  // namespace kestrune::control
