// Small services of a session beside its turns: the hook contexts waiting for a
// prompt, the host's recovery callbacks and the tool contract.
#include "base/strings.h"
#include "control/compose_session.h"
#include "control/controller.h"
#include "control/hook_contexts.h"
#include "control/host_callbacks.h"
#include "control/memory_manager.h"
#include "control/turn_run.h"
#include "event/event.h"
#include "tool/registry.h"

namespace kestrune::control {


void Controller::enqueueHookContexts(const std::vector<std::string>& texts) {
  composition_->HookContextQueue()->Enqueue(texts);
}

std::vector<std::string> Controller::drainHookContexts() { return composition_->HookContextQueue()->Drain(); }

void Controller::SetSessionRecoveryHandlers(SessionRecoveryMetaFunc meta, SessionRecoveredFunc recovered) {
  host_->SetRecovery(std::move(meta), std::move(recovered));
}

void Controller::SetSessionRecoveryBeginHandler(SessionRecoveryBeginFunc begin) {
  host_->SetRecoveryBegin(std::move(begin));
}

std::vector<tool::ContractEntry> Controller::ToolContractEntries() const { return run_->ToolContractEntries(); }

std::string Controller::withCapabilityRoute(std::string_view composed, std::string_view raw) const {
  return run_->WithCapabilityRoute(composed, raw);
}

}  // namespace kestrune::control
