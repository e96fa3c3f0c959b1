// One composed-prompt run, outside admission: the session starts once, the prompt is
// composed with its images and the fitting capabilities, the user's hooks may stop
// it, and the session file learns of the running turn and of the messages it added.
#include "agent/agent.h"
#include "agent/context_values.h"
#include "agent/store/branch_meta.h"
#include "agent/transient_blocks.h"
#include "base/log.h"
#include "base/strings.h"
#include "capability/route.h"
#include "control/controller.h"
#include "jobs/job_context.h"
#include "mutation/lease.h"

namespace kestrune::control {

Error Controller::probeBlockedLease(const Context& ctx) {
  if (mutation::BlockedRecoveryID(lease_.get()).empty()) return {};
  // Fails with the lease's own error while a reject recovery holds the workspace.
  auto probe = lease_->Acquire(ctx, "agent-writer");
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
  if (!executor_) return 0;
  auto session = executor_->Session();
  return session ? session->StateVersion().messages : 0;
}

void Controller::markInFlightTurn(size_t start_message_index, bool preserve_user) {
  std::string path = SessionPath();
  if (path.empty()) return;
  if (Error err =
          agent::MarkSessionInFlightTurn(path, static_cast<int64_t>(start_message_index), preserve_user)) {
    log::Warn("controller: mark in-flight turn", {{"err", err}});
  }
}

void Controller::clearInFlightTurn() {
  std::string path = SessionPath();
  if (path.empty()) return;
  if (Error err = agent::ClearSessionInFlightTurn(path))
    log::Warn("controller: clear in-flight turn", {{"err", err}});
}

void Controller::snapshotActivityIfChanged(size_t count_before) {
  if (messageCount() <= count_before) return;
  if (Error err = snapshots_ ? snapshots_->SnapshotActivity(Context::Background()) : SnapshotActivity()) {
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
  TRY(probeBlockedLease(ctx));
  maybeSessionStart(ctx);
  std::string parent = parentSessionID();
  Context run_ctx = jobs::WithSession(agent::WithParentSession(ctx, parent), parent);
  std::string prompt = composer_ ? composer_->WithLatestGeneratedImageContext(text) : std::string(text);
  if (composer_) {
    run_ctx = agent::WithUserImages(run_ctx, composer_->InputImages(prompt));
    if (auto store = composer_->GeneratedImages()) run_ctx = agent::WithGeneratedImageStore(run_ctx, store);
  }
  run_ctx = agent::WithProviderPrompt(run_ctx, text);
  std::string composed = composer_ ? composer_->Compose(prompt) : prompt;
  size_t count_before = messageCount();
  if (guardian_) guardian_->ResetTurn();

  std::optional<int64_t> stop_turn;
  if (hooks_ && hooks_->Configured()) {
    int64_t turn;
    {
      std::lock_guard lock(mu_);
      turn = ++turn_;
    }
    if (hooks_->PromptSubmit(run_ctx, composed, turn).blocked) {
      snapshotActivityIfChanged(count_before);
      return {};
    }
    stop_turn = turn;
  }
  markInFlightTurn(count_before, true);
  Error err = runner_ ? runner_->Run(run_ctx, withCapabilityRoute(composed, text))
                      : Error::New("controller has no runner");
  clearInFlightTurn();
  if (stop_turn) hooks_->Stop(Context::Background(), lastAssistantText(), *stop_turn);
  snapshotActivityIfChanged(count_before);
  return err;
}

}  // namespace kestrune::control
