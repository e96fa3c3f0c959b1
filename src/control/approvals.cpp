// Putting tool calls to the user: the interactive gate and its approver, one prompt at
// a time with its answer, the grants and saved rules an answer asks for, and the
// approvals a plan-mode turn needs.
#include <utility>

#include "agent/executor.h"
#include "agent/context_values.h"
#include "agent/gate.h"
#include "base/log.h"
#include "base/task_group.h"
#include "control/approval_gates.h"
#include "control/approval_manager.h"
#include "control/approval_seams.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/permission_undos.h"
#include "permission/gate.h"
#include "permission/policy.h"

namespace kestrune::control {
namespace {

constexpr std::string_view kUserDenied = "user denied an approval request";
constexpr std::string_view kUnresolved = "approval request remained unresolved";

// The interactive gate's approver. It holds the controller weakly, as the controller
// owns the agent that holds the gate.
class GateApprover final : public permission::Approver, public permission::ReasonedApprover {
 public:
  explicit GateApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  Result<permission::Approval> Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                       std::string_view args) override {
    auto got = ApproveWithReason(ctx, tool, subject, args);
    if (got) got->reason.clear();
    return got;
  }
  Result<permission::Approval> ApproveWithReason(const Context& ctx, std::string_view tool,
                                                 std::string_view subject, std::string_view args) override {
    auto c = c_.lock();
    if (!c) return Fail(Error::New("controller is closed"));
    return c->approveToolCall(ctx, tool, subject, args);
  }

 private:
  std::weak_ptr<Controller> c_;
};

class TrustApprover final : public agent::PlanModeReadOnlyTrustGate {
 public:
  explicit TrustApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}
  agent::GateDecision CheckPlanModeReadOnlyTrust(const Context& ctx,
                                                 const agent::PlanModeReadOnlyTrustRequest& req) override {
    auto c = c_.lock();
    if (!c) return {false, std::string(permission::kAbortedReason), Error::New("controller is closed")};
    return c->checkPlanModeReadOnlyTrust(ctx, req);
  }

 private:
  std::weak_ptr<Controller> c_;
};

// What the orchestrator asks of approvals around a plan-mode turn.
class ControllerPlanApprovals final : public PlanApprovals {
 public:
  ControllerPlanApprovals(std::weak_ptr<Controller> c, std::shared_ptr<ApprovalManager> approvals)
      : c_(std::move(c)), approvals_(std::move(approvals)) {}
  bool HasPending() const override { return approvals_->hasPending(); }
  Result<bool> RequestApprovalWithReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                         std::string_view args) override {
    auto c = c_.lock();
    if (!c) return Fail(Error::New("controller is closed"));
    return c->requestApprovalWithReason(ctx, tool, subject, "", args);
  }
  void PlanModeChanged(bool on) override {
    auto c = c_.lock();
    if (!c) return;
    c->setAgentPlanMode(on, true);
  }
  void SetPlanAutoApproval(bool on) override { approvals_->setPlanAutoApprove(on); }

 private:
  std::weak_ptr<Controller> c_;
  std::shared_ptr<ApprovalManager> approvals_;
};

}  // namespace

void Controller::installApprovals(ControllerOptions& opts) {
  approval_ =
      std::make_shared<ApprovalManager>(kModeAsk, approval_timeout_, workspace_root_, *policy_, *questions_);
  plan_approvals_ = std::make_shared<ControllerPlanApprovals>(self_, approval_);
  on_remember_ = std::move(opts.OnRemember);
  permission_undos_->SetForget(std::move(opts.OnForgetPermission));
  on_remember_mcp_read_only_trust_ = std::move(opts.OnRememberMCPReadOnlyTrust);
  on_remember_plan_mode_read_only_command_ = std::move(opts.OnRememberPlanModeReadOnlyCommand);
  session_gate_ = std::move(opts.Gate);
  if (!session_gate_ && executor_) {
    // A controller built again over the same agent keeps the gate its tools share.
    std::shared_ptr<agent::Gate> current = executor_->gate();
    session_gate_ = agent::AsForwardingGate(current);
    if (!session_gate_) session_gate_ = NewForwardingGate(std::move(current));
  }
  if (!session_gate_) session_gate_ = NewForwardingGate(nullptr);
  if (executor_) executor_->SetGate(session_gate_);
}

std::shared_ptr<PlanApprovals> Controller::planApprovals() {
  return plan_approvals_;
}

void Controller::setAgentPlanMode(bool on, bool runner) {
  if (executor_) executor_->SetPlanMode(on);
  if (runner && runner_) runner_->SetPlanMode(on);
}

bool Controller::hasPendingPrompt() const {
  return approval_->hasPending();
}

std::shared_ptr<agent::Gate> Controller::newInteractiveGate() {
  permission::Policy policy = *policy_;
  std::string mode = approval_->mode();
  policy.mode = mode == kModeAsk ? permission::Decision::kAsk : permission::Decision::kAllow;
  // Whatever the rules and the mode allow, these are put to a person.
  policy.ask.push_back(permission::Rule{"remember", "", false});
  policy.ask.push_back(permission::Rule{"forget", "", false});
  policy.ask.push_back(permission::Rule{"exit_plan_mode", "", false});
  auto gate = std::make_shared<permission::Gate>(std::move(policy), std::make_shared<GateApprover>(self_));
  return std::make_shared<PermissionAgentGate>(std::move(gate));
}

void Controller::EnableInteractiveApproval() {
  interactive_.store(true);
  auto trust = std::make_shared<TrustApprover>(self_);
  session_gate_->SetTarget(newInteractiveGate());
  if (executor_) {
    executor_->SetGate(session_gate_);
    executor_->SetPlanModeReadOnlyTrustGate(trust);
  }
  if (runner_) runner_->SetPlanModeReadOnlyTrustGate(trust);
}

void Controller::refreshInteractiveGate() {
  session_gate_->SetTarget(newInteractiveGate());
}

bool Controller::Approve(const std::string& id, bool allow, bool session, bool persist) {
  auto pending = approval_->resolve(id);
  if (!pending || !pending->reply) return false;
  // Room for one answer, and the entry is gone: this send never blocks or doubles.
  (void)pending->reply->TrySend(ApprovalReply{allow, session, persist});
  return true;
}

void Controller::runApprovalHooks(const Context& ctx, std::string_view tool, std::string_view subject,
                                  std::string_view args) {
  // Shares the hook runner's ownership, so the tasks below keep it alive.
  ApprovalHooks* face = hooks_ ? hooks_->Approvals() : nullptr;
  if (face == nullptr) return;
  std::shared_ptr<ApprovalHooks> hooks(hooks_, face);
  // What a memory call would save is the user's to see, not the hooks'.
  const bool memory = tool == "remember" || tool == "forget";
  if (tool != "exit_plan_mode") {
    tasks_->Go([hooks, ctx, tool = std::string(tool), subject = memory ? "" : std::string(subject),
               args = memory ? "" : std::string(args)](const Context&) {
      hooks->PermissionRequest(ctx, tool, subject, args);
    });
  }
  std::string message = "approval needed: " + std::string(tool);
  if (!subject.empty() && !IsAlwaysAskTool(tool)) message += " " + std::string(subject);
  tasks_->Go(
      [hooks, ctx, message = std::move(message)](const Context&) { hooks->Notification(ctx, message); });
}

Result<Controller::ApprovalAnswer> Controller::requestApprovalDecisionWithOptions(
    const Context& ctx, std::string_view tool, std::string_view subject, std::string_view reason,
    std::string_view args, bool fresh, const std::function<void(const ApprovalAnswer&)>& on_answer) {
  if (approval_->preApprovedForDecision(tool, subject, fresh)) return ApprovalAnswer{true, false, false};
  if (!interactive_.load()) return ApprovalAnswer{false, false, false};
  std::lock_guard prompt(approval_->promptLock());
  // A grant or a mode switch may have come while this request waited for its turn.
  if (approval_->preApprovedForDecision(tool, subject, fresh)) return ApprovalAnswer{true, false, false};
  auto registered = approval_->registerDecision(tool, subject, reason, fresh);
  // The change a file-writing call would make goes to the page ahead of the question.
  if (!fresh) agent::ShowApprovalPreview(ctx);
  event::Event e;
  e.kind = event::Kind::kApprovalRequest;
  e.approval = approval_->promptEvent(registered.id, tool, subject, reason, fresh);
  sink_->Emit(e);
  runApprovalHooks(ctx, tool, subject, args);
  CancelableContext wait = approval_->waitContext(ctx);
  auto reply = registered.reply->RecvResult(wait.ctx);
  Error ended = wait.ctx.Err();
  wait.cancel();
  if (reply) {
    if (!reply->allow) markCompletionGateBypass(kUserDenied);
    ApprovalAnswer answer{reply->allow, reply->session, reply->persist};
    // Still under the prompt lock: a request waiting for it sees the grant.
    if (on_answer) on_answer(answer);
    return answer;
  }
  approval_->cancel(registered.id);
  markCompletionGateBypass(kUnresolved);
  // A prompt dropped with its turn reads as a cancellation.
  return Fail(ended ? ended : kErrCanceled);
}

Result<bool> Controller::requestApprovalWithReason(const Context& ctx, std::string_view tool,
                                                   std::string_view subject, std::string_view reason,
                                                   std::string_view args) {
  // A chain of shell commands is never granted as a whole: the grant would cover
  // what the user never saw.
  const bool rememberable = !IsAlwaysAskTool(tool) && permission::CanRememberForScope(tool, subject);
  auto answer = TRY(requestApprovalDecisionWithOptions(ctx, tool, subject, reason, args, false,
                                                       [&](const ApprovalAnswer& a) {
                                                         if (a.allow && a.session && rememberable)
                                                           approval_->grantSession(tool, subject);
                                                       }));
  if (answer.allow && answer.persist && rememberable && on_remember_) {
    std::string rule = permission::RememberRuleForScope(tool, subject);
    if (!rule.empty()) emitRememberResult(on_remember_(rule));
  }
  return answer.allow;
}

Result<permission::Approval> Controller::approveToolCall(const Context& ctx, std::string_view tool,
                                                         std::string_view raw_subject,
                                                         std::string_view args) {
  std::string subject = ApprovalDisplaySubject(tool, raw_subject, args);
  if (!interactive_.load()) {
    // Nobody is there to answer: what the mode or a grant lets through runs, the
    // rest is refused rather than put to no one.
    if (IsAlwaysAskTool(tool))
      return permission::Approval{false, false, std::string(kFreshHumanApprovalRequired)};
    if (approval_->preApproved(tool, subject)) return permission::Approval{true, false, ""};
    return permission::Approval{false, false, std::string(permission::kNoApproverReason)};
  }
  ToolCallReviewer* reviewer = guardian_ ? guardian_->Reviewer() : nullptr;
  if (reviewer == nullptr || approval_->preApproved(tool, subject)) {
    bool allowed = TRY(requestApprovalWithReason(ctx, tool, subject, "", args));
    return permission::Approval{allowed, false, ""};
  }
  ToolCallReview review = TRY(reviewer->Review(ctx, tool, args, executor_ ? executor_->Session() : nullptr));
  if (review.allowed && !IsAlwaysAskTool(tool)) return permission::Approval{true, false, ""};
  bool allowed = TRY(requestApprovalWithReason(ctx, tool, subject, review.reason, args));
  return permission::Approval{allowed, false, allowed ? "" : review.reason};
}

void Controller::replayPendingApprovals() {
  for (auto& approval : approval_->snapshotPrompts()) {
    event::Event e;
    e.kind = event::Kind::kApprovalRequest;
    e.approval = std::move(approval);
    sink_->Emit(e);
  }
}

}  // namespace kestrune::control
