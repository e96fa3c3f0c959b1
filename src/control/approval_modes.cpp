// The approval modes: "ask" puts every undecided call to the user, "auto" lets
// through what no rule asks about, "yolo" everything but the tools only a person may
// run. A switch lets the waiting approvals through that the new mode allows, and
// builds the interactive gate afresh so its default decision follows the mode.
#include "control/approval_manager.h"
#include "control/auto_plan.h"
#include "control/controller.h"

namespace kestrune::control {

void Controller::SetToolApprovalMode(std::string_view mode) {
  std::string normalized = NormalizeToolApprovalMode(mode);
  std::vector<ApprovalReplyChannel> drained = approval_->setMode(normalized);
  refreshInteractiveGate();
  for (const auto& reply : drained) (void)reply->TrySend(ApprovalReply{true, false, false});
}

std::string Controller::ToolApprovalMode() const {
  return approval_->mode();
}

void Controller::SetAutoApproveTools(bool on) {
  SetToolApprovalMode(on ? kModeYolo : kModeAsk);
}

bool Controller::AutoApproveTools() const {
  return approval_->mode() == kModeYolo;
}

void Controller::SetMode(bool plan, bool yolo) {
  {
    std::lock_guard lock(mu_);
    plan_mode_ = plan;
  }
  setAgentPlanMode(plan, false);
  SetToolApprovalMode(yolo ? kModeYolo : kModeAsk);
}

}  // namespace kestrune::control
