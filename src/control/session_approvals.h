// The approvals and modes of one session: the approval manager, the forwarding gate
// the agent and its delegation tools check calls with, whether anyone is there to
// answer, plan mode, the host's callbacks that save an answer as a rule and the undo
// ids of the rules saved. The gate's approvers hold this owner weakly and nothing
// else: a call is put to the user, answered and granted here, so what the user
// approved is what the gate lets run.
//
//   auto approvals = SessionApprovals::New(std::move(parts));
//   approvals->enableInteractive();          // a front end answers from now on
//   approvals->approve("1", true, false, false);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collaborators.h"
#include "base/context.h"
#include "base/error.h"
#include "control/approval_gates.h"
#include "control/approval_manager.h"
#include "control/collaborators.h"
#include "control/permission_undos.h"
#include "control/remembered_permissions.h"
#include "control/session_api.h"
#include "event/event.h"
#include "permission/gate.h"
#include "permission/policy.h"

namespace kestrune {
class TaskGroup;
}

namespace kestrune::agent {
class Session;
}

namespace kestrune::event {
class Sink;
}

namespace kestrune::control {

// What the approvals change on the agent they guard, and the one thing they read.
class ApprovalAgent {
 public:
  virtual ~ApprovalAgent() = default;
  // The gate the agent checks calls with now; null without an agent.
  virtual std::shared_ptr<agent::Gate> Gate() = 0;
  virtual void SetGate(std::shared_ptr<agent::Gate> gate) = 0;
  virtual void SetReadOnlyTrustGate(std::shared_ptr<agent::PlanModeReadOnlyTrustGate> gate) = 0;
  // Plan mode on the executor's switch, and on the runner too when asked.
  virtual void SetPlanMode(bool on, bool runner) = 0;
  // The conversation a reviewed call came from; may be null.
  virtual std::shared_ptr<agent::Session> Conversation() = 0;
};

// Why the completion gate of this turn stands aside: the first non-blank reason given
// since the last visible turn (a denied or unanswered prompt, a question left open,
// a blocked prompt hook).
class GateBypassNote {
 public:
  void Mark(std::string_view reason);
  std::string Get() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string reason_;  // guarded by mu_
};

class SessionApprovals final : public SessionApprovalsAPI, public std::enable_shared_from_this<SessionApprovals> {
 public:
  using RememberRule = std::function<RememberResult(std::string_view rule)>;
  using RememberMCPTrust = std::function<MCPReadOnlyTrustResult(std::string_view server, std::string_view tool)>;
  using RememberCommandTrust = std::function<PlanModeReadOnlyCommandTrustResult(std::string_view prefix)>;

  struct Parts {
    permission::Policy policy;
    std::chrono::nanoseconds timeout{0};  // zero: a prompt waits as long as its turn
    std::string workspace_root;           // the scope of saved rules; empty for global
    std::shared_ptr<Questions> questions;  // shares the prompt lock and the ids
    std::shared_ptr<event::Sink> sink;
    std::shared_ptr<ApprovalAgent> agent;
    std::shared_ptr<SessionHooks> hooks;        // may be null
    std::shared_ptr<GuardianSession> guardian;  // may be null
    std::shared_ptr<TaskGroup> tasks;           // runs the hooks told of a prompt
    std::shared_ptr<GateBypassNote> bypass;
    // The gate a host shares with its sub-agents; else the agent's own, made forwarding.
    std::shared_ptr<ForwardingGate> gate;
    RememberRule remember;
    ForgetPermissionFunc forget;
    RememberMCPTrust remember_mcp_trust;
    RememberCommandTrust remember_command_trust;
  };
  static std::shared_ptr<SessionApprovals> New(Parts parts);

  struct Answer {
    bool allow = false, session = false, persist = false;
    bool asked = false;    // a person gave it, reading the call as written
    std::string run_args{};  // let through by a grant: the arguments that run its judged words
  };

  // ---- modes ----
  void setMode(std::string_view mode);
  std::string mode() const;
  bool planMode() const { return plan_mode_.load(); }
  void setPlanMode(bool on) { plan_mode_.store(on); }
  // Plan mode as turns read it, told to the approvals the host's plan-mode turns ask
  // through.
  void switchPlanMode(bool on);
  // Plan mode on for the turn about to run, on the agent's switch and its runner too.
  void enterPlanMode();
  // The approvals the host's plan-mode turns ask through (null: none), told of every
  // switch from now on.
  void setTurnPlanApprovals(std::shared_ptr<PlanApprovals> approvals);
  // Plan mode on the agent's switch, and on the runner too when asked.
  void setAgentPlanMode(bool on, bool runner);

  // ---- prompts ----
  // From now on the calls the policy asks about are put to the user.
  void enableInteractive();
  // False when id waits for nothing; exactly one answer reaches a prompt.
  bool approve(const std::string& id, bool allow, bool session, bool persist);
  bool hasPending() const;
  // While on, the calls of the approved plan are not asked about again.
  void setPlanAutoApprove(bool on);
  // Forgets every waiting approval; its request ends canceled.
  void clearAll();
  // The waiting approvals and questions again, for a front end that (re)attaches.
  void replay();

  // ---- the agent's questions, in the same line of prompts ----
  Result<std::vector<event::AskAnswer>> ask(const Context& ctx, const std::vector<event::AskQuestion>& questions);
  bool answerQuestion(const std::string& id, std::vector<event::AskAnswer> answers);
  bool questionPending() const;
  // Forgets every waiting question; its ask ends canceled.
  void dropQuestions();
  // The user's answer, granting and saving what it asks for; an error when none came.
  Result<bool> requestWithReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                 std::string_view reason, std::string_view args);
  // The same answer, with whether a person gave it and what runs when a grant did.
  Result<Answer> requestAnswer(const Context& ctx, std::string_view tool, std::string_view subject,
                               std::string_view reason, std::string_view args);
  // on_answer records the grants of an answer before the next prompt may start. A
  // shell line a session grant lets through runs as the words the grant was judged
  // against; where they cannot be written so, the line is put to the person.
  Result<Answer> requestDecision(const Context& ctx, std::string_view tool, std::string_view subject,
                                 std::string_view reason, std::string_view args, bool fresh,
                                 const std::function<void(const Answer&)>& on_answer = {});
  // The gate approver: the reviewer first when the session has one, then the user.
  Result<permission::Approval> approveToolCall(const Context& ctx, std::string_view tool,
                                               std::string_view subject, std::string_view args);
  agent::GateDecision checkReadOnlyTrust(const Context& ctx, const agent::PlanModeReadOnlyTrustRequest& req);
  // The approvals a plan-mode turn asks through.
  std::shared_ptr<PlanApprovals> planApprovals() const { return plan_approvals_; }

  // ---- saved rules ----
  void emitRememberResult(const RememberResult& result);
  void emitMCPReadOnlyTrustResult(const MCPReadOnlyTrustResult& result);
  void emitPlanModeReadOnlyCommandTrustResult(const PlanModeReadOnlyCommandTrustResult& result);
  std::string registerUndo(std::string_view rule);
  Error undo(std::string_view undo_id);
  void setUndoRandom(std::function<Error(void* buf, size_t n)> fill);
  // The rules the session was started with, as handed in.
  const permission::Policy& policy() const { return policy_; }

  // ---- the session's approvals group, as its host asks for it ----
  bool Approve(const std::string& id, bool allow, bool session, bool persist) override {
    return approve(id, allow, session, persist);
  }
  bool AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) override {
    return answerQuestion(id, std::move(answers));
  }
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override {
    return ask(ctx, questions);
  }
  // An approval or a question waits for the user.
  bool PendingPrompt() const override { return questionPending() || hasPending(); }
  void ReplayPendingPrompts() override { replay(); }
  void EnableInteractiveApproval() override { enableInteractive(); }
  // Plan mode on the session and the agent's switch, then the approval mode "yolo" or "ask".
  void SetMode(bool plan, bool yolo) override;
  void SetToolApprovalMode(std::string_view mode) override { setMode(mode); }
  std::string ToolApprovalMode() const override { return mode(); }
  void SetAutoApproveTools(bool on) override { setMode(on ? kModeYolo : kModeAsk); }
  bool AutoApproveTools() const override { return mode() == kModeYolo; }
  void SetBypass(bool on) override { SetAutoApproveTools(on); }
  bool Bypass() const override { return AutoApproveTools(); }
  // Takes back a rule saved from an approval, by the id its notice carried.
  Error UndoRememberedPermission(std::string_view undo_id) override { return undo(undo_id); }

 private:
  // The answer when no prompt is needed: the mode's, or a grant's with the arguments
  // that run its judged words; none when a person must be asked.
  std::optional<Answer> unpromptedAnswer(std::string_view tool, std::string_view subject, std::string_view args,
                                         bool fresh) const;
  explicit SessionApprovals(Parts parts);
  void install();
  std::shared_ptr<agent::Gate> newInteractiveGate();
  agent::GateDecision checkBashTrust(const Context& ctx, const std::string& prefix,
                                     const agent::PlanModeReadOnlyTrustRequest& req);
  void runHooks(const Context& ctx, std::string_view tool, std::string_view subject, std::string_view args);
  void emitNotice(event::Level level, std::string text);

  // Fixed at construction.
  const permission::Policy policy_;
  const std::shared_ptr<Questions> questions_;
  const std::shared_ptr<event::Sink> sink_;
  const std::shared_ptr<ApprovalAgent> agent_;
  const std::shared_ptr<SessionHooks> hooks_;
  const std::shared_ptr<GuardianSession> guardian_;
  const std::shared_ptr<TaskGroup> tasks_;
  const std::shared_ptr<GateBypassNote> bypass_;
  const RememberRule remember_;
  const RememberMCPTrust remember_mcp_trust_;
  const RememberCommandTrust remember_command_trust_;
  // Each locks itself.
  ApprovalManager manager_;
  PermissionUndos undos_;
  std::shared_ptr<ForwardingGate> gate_;
  std::shared_ptr<PlanApprovals> plan_approvals_;
  std::atomic<bool> interactive_{false};
  std::atomic<bool> plan_mode_{false};
  mutable std::mutex turn_plan_mu_;  // guards turn_plan_approvals_, a leaf
  std::shared_ptr<PlanApprovals> turn_plan_approvals_;
};

}  // namespace kestrune::control
