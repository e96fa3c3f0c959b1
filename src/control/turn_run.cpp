// The orchestrated turn: everything around one run of the runner, from the turn's
// context and composed prompt through its checkpoint, the prompt-submit hook and the
// in-flight mark to the plan approval after a plan-mode turn and the execution of the
// approved plan in the same turn. Whatever way a turn ends, the Stop hook runs, the
// display and edit of its user message are kept and the session is saved.
#include "control/turn_run.h"

#include <algorithm>

#include "agent/context_values.h"
#include "agent/prefix_shape.h"
#include "agent/store/branch_meta.h"
#include "agent/transcript/session.h"
#include "agent/transcript/transient_blocks.h"
#include "base/log.h"
#include "base/strings.h"
#include "capability/route.h"
#include "control/approved_plans.h"
#include "control/bound_session.h"
#include "control/collaborators.h"
#include "control/compose_session.h"
#include "control/guarded_turns.h"
#include "control/hook_contexts.h"
#include "control/host_callbacks.h"
#include "control/session_approvals.h"
#include "control/session_checkpoints.h"
#include "control/session_snapshots.h"
#include "control/turn_admission.h"
#include "control/visible_turn_loop.h"
#include "jobs/job_context.h"
#include "mutation/lease.h"
#include "mutation/refusal.h"
#include "provider/message.h"
#include "tool/registry.h"

namespace kestrune::control {
namespace {

constexpr std::string_view kPromptHookBlocked = "user prompt hook blocked the visible turn";

// Runs its actions when the turn ends, the last registered first.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

bool CancelledByUser(const Error& err, bool cancel_requested) {
  return cancel_requested && err.Is(kErrCanceled);
}

// The composer's faces as a turn is composed: a composer that tells visible turns from
// the host's own composes both; a plain one composes a visible turn and leaves a
// synthetic text to the session's own composition, since it would show the queued
// hook contexts to a turn the user never sent.
std::string ComposeTurnWith(InputComposer* composer, SessionComposer& own, std::string_view prompt,
                            std::string_view raw, bool synthetic) {
  if (auto* turns = composer ? composer->Turns() : nullptr) return turns->ComposeTurn(prompt, raw, !synthetic);
  if (synthetic) return own.ComposeSynthetic(prompt);
  return composer ? composer->Compose(prompt) : std::string(prompt);
}

bool IsSyntheticUserMessageWith(InputComposer* composer, std::string_view text) {
  const TurnComposer* turns = composer ? composer->Turns() : nullptr;
  return turns != nullptr && turns->IsSyntheticUserMessage(text);
}

}  // namespace

TurnRun::TurnRun(Parts parts) : parts_(std::move(parts)) {}

Error TurnRun::RunOrchestrated(const Context& ctx, const std::string& prompt, const std::string& raw,
                               const std::string& display, const std::string& original, bool synthetic) {
  TRY(probeBlockedLease(ctx));
  const Orchestration parts = parts_.loop->Collaborators();
  Context run_ctx = synthetic ? agent::WithoutCheckpointTurn(ctx) : ctx;
  maybeSessionStart(run_ctx);
  const bool image = parts_.agent->ImageGenerationModel().second;
  const bool plain = !synthetic && !image;  // a visible text turn
  if (plain && parts.auto_plan) parts.auto_plan->MaybeAutoPlan(run_ctx, raw);
  std::string parent = agent::BranchID(parts_.bound->Path());
  run_ctx = jobs::WithSession(agent::WithParentSession(run_ctx, parent), parent);
  InputComposer* composer = parts_.composer.get();
  std::string text = plain && composer ? composer->WithLatestGeneratedImageContext(prompt) : prompt;
  if (composer) {
    run_ctx = agent::WithUserImages(run_ctx, composer->InputImages(text));
    if (auto store = composer->GeneratedImages()) run_ctx = agent::WithGeneratedImageStore(run_ctx, store);
  }
  run_ctx = agent::WithProviderPrompt(run_ctx, raw);
  const bool synthetic_user = IsSyntheticUserMessageWith(composer, raw);
  run_ctx = synthetic || image || synthetic_user ? agent::WithMemoryCompilerSkip(run_ctx, true)
                                                 : agent::WithMemoryCompilerSourceInput(run_ctx, raw);
  std::string composed = ComposeTurnWith(composer, *parts_.composition, text, raw, synthetic);
  const size_t count_before = messageCount();

  Deferred at_end;
  at_end.Add([this, count_before] { snapshotActivityIfChanged(count_before); });
  at_end.Add([this, count_before, display] { RecordDisplayForNewUser(count_before, display); });
  if (!strings::TrimSpace(original).empty()) {
    at_end.Add([this, count_before, original] {
      parts_.checkpoints->MarkEditedForNewUser(static_cast<int64_t>(count_before), original);
    });
  }

  if (!synthetic) {
    // Its title is the user's request as they wrote it, not the prompt composed around it.
    CheckpointBegin begun = parts_.checkpoints->Begin(strings::TrimSpace(display).empty() ? raw : display);
    if (begun.turn >= 0 && !begun.association_id.empty()) {
      run_ctx = agent::WithCheckpointTurn(run_ctx, begun.turn, begun.association_id);
    }
  }
  if (parts_.guardian) parts_.guardian->ResetTurn();
  if (parts_.hooks && parts_.hooks->Configured()) {
    int64_t turn;
    {
      std::lock_guard lock(mu_);
      turn = ++turn_;
    }
    if (parts_.hooks->PromptSubmit(run_ctx, composed, turn).blocked) {
      parts_.bypass->Mark(kPromptHookBlocked);
      return {};
    }
    at_end.Add([this, turn] {
      parts_.hooks->Stop(Context::Background(), parts_.agent->LastAssistantText(), turn);
    });
  }

  parts_.bound->MarkInFlightTurn(count_before, !synthetic && !synthetic_user);
  ResearchTurn research = parts.research ? parts.research->Begin() : ResearchTurn{};
  if (plain) composed = WithCapabilityRoute(composed, raw);
  Error err =
      parts_.agent->Runs() ? parts_.agent->Run(run_ctx, composed) : Error::New("controller has no runner");
  err = parts_.turns->RecordRunnerRecovery(run_ctx, std::move(err));
  if (err) {
    if (parts.research) parts.research->Failed(research, err.Text());
    if (CancelledByUser(err, parts_.turns->Admission().CancelRequested()) && parts.trimmer) {
      if (synthetic || synthetic_user) {
        parts.trimmer->StripTurnMessagesAfter(count_before);
      } else {
        parts.trimmer->StripCancelledVisibleTurnMessagesAfter(count_before);
      }
    }
    parts_.bound->ClearInFlightTurn();
    return err;
  }
  if (parts.research) parts.research->Done(research, parts_.agent->LastAssistantText());
  parts_.bound->ClearInFlightTurn();

  if (!parts_.plan_mode() || image) return {};
  std::string plan = parts_.agent->LastAssistantText();
  if (plan.empty() || !parts.approvals) return {};
  auto approved = parts.approvals->RequestApprovalWithReason(run_ctx, "exit_plan_mode", "", "");
  if (!approved) return approved.error();
  if (!*approved) return {};  // plan mode stays on for the user to say more
  parts_.set_plan_mode(false);
  parts.approvals->SetPlanAutoApproval(true);
  at_end.Add([approvals = parts.approvals] { approvals->SetPlanAutoApproval(false); });
  return parts_.plans->Execute(run_ctx, plan);
}

Error TurnRun::Run(const Context& ctx, std::string_view text) {
  const std::string prompt(text);
  return RunOrchestrated(ctx, prompt, prompt, "", "", false);
}

int64_t TurnRun::Turn() const {
  std::lock_guard lock(mu_);
  return turn_;
}

bool TurnRun::Started() const {
  std::lock_guard lock(mu_);
  return started_once_;
}

void TurnRun::RestartSession(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    started_once_ = true;
  }
  if (parts_.hooks) parts_.hook_contexts->Enqueue(parts_.hooks->SessionStart(ctx));
}

void TurnRun::InheritFrom(const TurnRun* previous) {
  if (previous == nullptr || previous == this) return;
  bool started;
  int64_t turn;
  {
    std::lock_guard lock(previous->mu_);
    started = previous->started_once_;
    turn = previous->turn_;
  }
  std::lock_guard lock(mu_);
  started_once_ = started;
  if (turn > turn_) turn_ = turn;
}

Error TurnRun::probeBlockedLease(const Context& ctx) {
  if (mutation::BlockedRecoveryID(parts_.bound->Lease().get()).empty()) return {};
  // Fails with the lease's own error while a reject recovery holds the workspace, said
  // to the person whose prompt it turns away (no model has read anything yet).
  auto probe = parts_.bound->Lease()->Acquire(ctx, "agent-writer");
  if (!probe) return mutation::SaidRefusal(probe.error());
  (*probe)();
  return {};
}

void TurnRun::maybeSessionStart(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_once_) return;
    started_once_ = true;
  }
  if (parts_.hooks) parts_.hook_contexts->Enqueue(parts_.hooks->SessionStart(ctx));
}

size_t TurnRun::messageCount() const {
  auto session = parts_.agent->Session();
  return session ? session->StateVersion().messages : 0;
}

void TurnRun::snapshotActivityIfChanged(size_t count_before) {
  if (messageCount() <= count_before) return;
  if (Error err = parts_.snapshots->SnapshotActivity(parts_.save_activity)) {
    log::Warn("controller: activity snapshot", {{"err", err}});
  }
}

std::vector<tool::ContractEntry> TurnRun::ToolContractEntries() const {
  return parts_.registry ? parts_.registry->ContractEntries() : std::vector<tool::ContractEntry>{};
}

std::string TurnRun::WithCapabilityRoute(std::string_view composed, std::string_view raw) const {
  std::string query(strings::TrimSpace(agent::StripTransientUserBlocks(raw)));
  if (query.empty()) query = std::string(strings::TrimSpace(agent::StripTransientUserBlocks(composed)));
  if (query.empty()) return std::string(composed);
  auto contract = ToolContractEntries();
  auto entries = capability::ToolEntries(contract);
  auto skills = capability::SkillEntries(parts_.skills, contract);
  entries.insert(entries.end(), skills.begin(), skills.end());
  std::string block = capability::RenderTransientBlock(capability::Route(query, entries));
  if (block.empty()) return std::string(composed);
  return block + "\n\n" + std::string(composed);
}

void TurnRun::RecordDisplayForNewUser(size_t index, std::string_view displayed) {
  if (strings::TrimSpace(displayed).empty()) return;
  auto history = parts_.agent->History();
  for (size_t i = std::min(index, history.size()); i < history.size(); ++i) {
    if (history[i].role != provider::kRoleUser) continue;
    RecordDisplay(history[i].content, displayed);
    return;
  }
}

void TurnRun::RecordDisplay(std::string_view sent, std::string_view displayed) {
  if (strings::TrimSpace(displayed).empty() || displayed == sent) return;
  if (auto recorder = parts_.host->displayRecorder()) recorder(sent, displayed);
}

}  // namespace kestrune::control
