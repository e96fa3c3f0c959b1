// The session's approvals and modes as the controller hands them on: the owner gets
// the agent through the one face it changes, and every call here is passed to it.
#include <utility>

#include "agent/gate.h"
#include "control/approval_manager.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"

namespace kestrune::control {

std::shared_ptr<PlanApprovals> Controller::planApprovals() { return approvals_->planApprovals(); }

bool Controller::hasPendingPrompt() const { return approvals_->hasPending(); }

void Controller::SetPermissionUndoRandom(std::function<Error(void* buf, size_t n)> fill) {
  approvals_->setUndoRandom(std::move(fill));
}

void Controller::emitRememberResult(const RememberResult& result) { approvals_->emitRememberResult(result); }

void Controller::emitMCPReadOnlyTrustResult(const MCPReadOnlyTrustResult& result) {
  approvals_->emitMCPReadOnlyTrustResult(result);
}

void Controller::emitPlanModeReadOnlyCommandTrustResult(const PlanModeReadOnlyCommandTrustResult& result) {
  approvals_->emitPlanModeReadOnlyCommandTrustResult(result);
}

std::string Controller::registerPermissionUndo(std::string_view rule) { return approvals_->registerUndo(rule); }

}  // namespace kestrune::control
