// The session's background jobs, the executor's figures and the provider balance.
// Every job operation is filed under the bound session, so a session never sees or
// stops another's jobs.
#include "base/strings.h"
#include "billing/balance.h"
#include "control/balance_source.h"
#include "control/controller.h"
#include "control/service_records.h"
#include "control/session_agent.h"
#include "control/session_lifecycle.h"
#include "event/event.h"
#include "evidence/receipt.h"
#include "jobs/manager.h"
#include "provider/usage.h"

namespace kestrune::control {

std::vector<jobs::View> Controller::Jobs() const {
  jobs::Manager* manager = life_->Jobs();
  return manager ? manager->RunningForSession(parentSessionID()) : std::vector<jobs::View>{};
}

std::vector<jobs::View> Controller::JobHistory() const {
  jobs::Manager* manager = life_->Jobs();
  return manager ? manager->SnapshotForSession(parentSessionID()) : std::vector<jobs::View>{};
}

std::optional<jobs::JobResult> Controller::InspectJob(std::string_view id) const {
  jobs::Manager* manager = life_->Jobs();
  if (!manager) return std::nullopt;
  return manager->InspectForSession(parentSessionID(), id);
}

bool Controller::StopJob(std::string_view id) const {
  jobs::Manager* manager = life_->Jobs();
  return manager && manager->KillForSession(parentSessionID(), id);
}

Error Controller::DismissJob(std::string_view id) const {
  jobs::Manager* manager = life_->Jobs();
  if (!manager) return Error::New("background jobs unavailable");
  return manager->DismissForSession(parentSessionID(), id);
}

// The estimate, not the service's last report: the report is lost at a restart, and a
// person must read the same figure for the same conversation before and after it.
std::pair<int64_t, int64_t> Controller::ContextSnapshot() const {
  return agent_->ContextFigures();
}

std::shared_ptr<const provider::Usage> Controller::LastUsage() const {
  return agent_->LastUsage();
}

std::pair<int64_t, int64_t> Controller::SessionCache() const {
  return agent_->SessionCache();
}

std::vector<evidence::TodoItem> Controller::Todos() const {
  return agent_->Todos();
}

Result<std::optional<billing::Balance>> Controller::Balance(const Context& ctx) const {
  return balance_->Fetch(ctx);
}

}  // namespace kestrune::control
