// What the controller's own goal mode is handed, and its research store.
#include "autoresearch/store.h"
#include "base/strings.h"
#include "control/controller.h"
#include "control/goal_mode.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "event/event.h"
#include "provider/message.h"

namespace kestrune::control {

GoalModeParts Controller::goalModeParts(const std::string& workspace_root) {
  GoalModeParts parts;
  parts.sink = sink_;
  if (agent_->Converses()) parts.agent = agent_;
  if (!strings::TrimSpace(workspace_root).empty()) parts.research = autoresearch::NewStore(workspace_root);
  parts.set_plan_mode = [approvals = std::weak_ptr<SessionApprovals>(approvals_)](bool on) {
    if (auto a = approvals.lock()) a->switchPlanMode(on);
  };
  return parts;
}

autoresearch::Store* Controller::autoResearch() const {
  return goal_mode_->researchStore();
}

}  // namespace kestrune::control
