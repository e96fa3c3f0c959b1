// The steps around a run that the orchestrated turn takes: the lease probe, the
// session's start, the in-flight mark, the activity snapshot and the capability route;
// and Run, one composed-prompt run outside admission.
#include "agent/store/branch_meta.h"
#include "agent/transcript/session.h"
#include "agent/transcript/transient_blocks.h"
#include "base/log.h"
#include "base/strings.h"
#include "capability/route.h"
#include "control/collaborators.h"
#include "control/bound_session.h"
#include "control/controller.h"
#include "control/session_agent.h"
#include "control/session_snapshots.h"
#include "event/event.h"
#include "mutation/lease.h"

namespace kestrune::control {

Error Controller::probeBlockedLease(const Context& ctx) {
  if (mutation::BlockedRecoveryID(bound_->Lease().get()).empty()) return {};
  // Fails with the lease's own error while a reject recovery holds the workspace.
  auto probe = bound_->Lease()->Acquire(ctx, "agent-writer");
  if (!probe) return probe.error();
  (*probe)();
  return {};
}

void Controller::maybeSessionStart(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_once_) return;
    started_once_ = true;
  }
  if (hooks_) enqueueHookContexts(hooks_->SessionStart(ctx));
}

size_t Controller::messageCount() const {
  auto session = agent_->Session();
  return session ? session->StateVersion().messages : 0;
}

void Controller::snapshotActivityIfChanged(size_t count_before) {
  if (messageCount() <= count_before) return;
  if (Error err = snapshots_->SnapshotActivity([this] { return SnapshotActivity(); })) {
    log::Warn("controller: activity snapshot", {{"err", err}});
  }
}

std::string Controller::withCapabilityRoute(std::string_view composed, std::string_view raw) const {
  std::string query(strings::TrimSpace(agent::StripTransientUserBlocks(raw)));
  if (query.empty()) query = std::string(strings::TrimSpace(agent::StripTransientUserBlocks(composed)));
  if (query.empty()) return std::string(composed);
  auto contract = ToolContractEntries();
  auto entries = capability::ToolEntries(contract);
  auto skills = capability::SkillEntries(skills_, contract);
  entries.insert(entries.end(), skills.begin(), skills.end());
  std::string block = capability::RenderTransientBlock(capability::Route(query, entries));
  if (block.empty()) return std::string(composed);
  return block + "\n\n" + std::string(composed);
}

Error Controller::Run(const Context& ctx, std::string_view text) {
  const std::string prompt(text);
  return runOrchestratedTurn(ctx, prompt, prompt, "", "", false);
}

}  // namespace kestrune::control
