// The orchestrated turn: everything around one run of the runner, from the turn's
// context and composed prompt through its checkpoint, the prompt-submit hook and the
// in-flight mark to the plan approval after a plan-mode turn and the execution of the
// approved plan in the same turn. Whatever way a turn ends, the Stop hook runs, the
// display and edit of its user message are kept and the session is saved.
#include "agent/context_values.h"
#include "agent/language.h"
#include "agent/prefix_shape.h"
#include "base/strings.h"
#include "control/bound_session.h"
#include "control/approved_plans.h"
#include "control/checkpoint_manager.h"
#include "control/compose_session.h"
#include "control/session_agent.h"
#include "control/session_approvals.h"
#include "control/controller.h"
#include "control/goal_mode.h"
#include "control/visible_turn_loop.h"
#include "evidence/ledger.h"
#include "jobs/job_context.h"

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

void Controller::SetOrchestration(Orchestration parts) {
  approvals_->setTurnPlanApprovals(parts.approvals);
  loop_->SetOrchestration(std::move(parts));
}

Error Controller::runOrchestratedTurn(const Context& ctx, const std::string& prompt, const std::string& raw,
                                      const std::string& display, const std::string& original,
                                      bool synthetic) {
  TRY(probeBlockedLease(ctx));
  const Orchestration parts = loop_->Collaborators();
  Context run_ctx = synthetic ? agent::WithoutCheckpointTurn(ctx) : ctx;
  maybeSessionStart(run_ctx);
  const bool image = imageGenerationModel().second;
  const bool plain = !synthetic && !image;  // a visible text turn
  if (plain && parts.auto_plan) parts.auto_plan->MaybeAutoPlan(run_ctx, raw);
  std::string parent = parentSessionID();
  run_ctx = jobs::WithSession(agent::WithParentSession(run_ctx, parent), parent);
  std::string text = plain && composer_ ? composer_->WithLatestGeneratedImageContext(prompt) : prompt;
  if (composer_) {
    run_ctx = agent::WithUserImages(run_ctx, composer_->InputImages(text));
    if (auto store = composer_->GeneratedImages()) run_ctx = agent::WithGeneratedImageStore(run_ctx, store);
  }
  run_ctx = agent::WithProviderPrompt(run_ctx, raw);
  const bool synthetic_user = IsSyntheticUserMessageWith(composer_.get(), raw);
  run_ctx = synthetic || image || synthetic_user ? agent::WithMemoryCompilerSkip(run_ctx, true)
                                                 : agent::WithMemoryCompilerSourceInput(run_ctx, raw);
  std::string composed = ComposeTurnWith(composer_.get(), *composition_, text, raw, synthetic);
  const size_t count_before = messageCount();

  Deferred at_end;
  at_end.Add([this, count_before] { snapshotActivityIfChanged(count_before); });
  at_end.Add([this, count_before, display] { recordDisplayForNewUser(count_before, display); });
  if (!strings::TrimSpace(original).empty()) {
    at_end.Add([this, count_before, original] {
      markEditedForNewUser(static_cast<int64_t>(count_before), original);
    });
  }

  if (!synthetic) {
    // Its title is the user's request as they wrote it, not the prompt composed around it.
    CheckpointBegin begun = beginCheckpoint(strings::TrimSpace(display).empty() ? raw : display);
    if (begun.turn >= 0 && !begun.association_id.empty()) {
      run_ctx = agent::WithCheckpointTurn(run_ctx, begun.turn, begun.association_id);
    }
  }
  if (guardian_) guardian_->ResetTurn();
  if (hooks_ && hooks_->Configured()) {
    int64_t turn;
    {
      std::lock_guard lock(mu_);
      turn = ++turn_;
    }
    if (hooks_->PromptSubmit(run_ctx, composed, turn).blocked) {
      markCompletionGateBypass(kPromptHookBlocked);
      return {};
    }
    at_end.Add([this, turn] { hooks_->Stop(Context::Background(), lastAssistantText(), turn); });
  }

  bound_->MarkInFlightTurn(count_before, !synthetic && !synthetic_user);
  ResearchTurn research = parts.research ? parts.research->Begin() : ResearchTurn{};
  if (plain) composed = withCapabilityRoute(composed, raw);
  Error err = agent_->Runs() ? agent_->Run(run_ctx, composed) : Error::New("controller has no runner");
  err = recordRunnerRecovery(run_ctx, std::move(err));
  if (err) {
    if (parts.research) parts.research->Failed(research, err.Text());
    if (CancelledByUser(err, CancelRequested()) && parts.trimmer) {
      if (synthetic || synthetic_user) {
        parts.trimmer->StripTurnMessagesAfter(count_before);
      } else {
        parts.trimmer->StripCancelledVisibleTurnMessagesAfter(count_before);
      }
    }
    bound_->ClearInFlightTurn();
    return err;
  }
  if (parts.research) parts.research->Done(research, lastAssistantText());
  bound_->ClearInFlightTurn();

  if (!PlanMode() || image) return {};
  std::string plan = lastAssistantText();
  if (plan.empty() || !parts.approvals) return {};
  auto approved = parts.approvals->RequestApprovalWithReason(run_ctx, "exit_plan_mode", "", "");
  if (!approved) return approved.error();
  if (!*approved) return {};  // plan mode stays on for the user to say more
  SetPlanMode(false);
  parts.approvals->SetPlanAutoApproval(true);
  at_end.Add([approvals = parts.approvals] { approvals->SetPlanAutoApproval(false); });
  return plans_->Execute(run_ctx, plan);
}

}  // namespace kestrune::control
