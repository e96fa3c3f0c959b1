// Putting tool calls to the user: the interactive gate and its approver, one prompt at
// a time with its answer, the grants and saved rules an answer asks for, the
// plan-mode trust questions, and the approval modes. "ask" puts every undecided call
// to the user, "auto" lets through what no rule asks about, "yolo" everything but the
// tools only a person may run; a switch lets the waiting approvals through that the
// new mode allows, and builds the interactive gate afresh so its default decision
// follows the mode.
#include "control/session_approvals.h"

#include <algorithm>
#include <utility>

#include "agent/context_values.h"
#include "agent/gate.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "control/approval_gates.h"
#include "control/approval_seams.h"
#include "control/questions.h"
#include "event/sink.h"
#include "shellparse/shellparse.h"

namespace kestrune::control {
namespace {

constexpr std::string_view kUserDenied = "user denied an approval request";
constexpr std::string_view kUnresolved = "approval request remained unresolved";
constexpr std::string_view kApprovalsClosed = "controller is closed";

constexpr std::string_view kMCPMetadataMissing =
    "this MCP tool did not expose enough metadata to remember a read-only trust decision.";
constexpr std::string_view kMCPTrustReason =
    "This MCP tool reports read-only, but external read-only hints need your confirmation before plan mode "
    "can use them. Choose always allow to remember this trust for future planning and read-only research.";
constexpr std::string_view kMCPTrustDeclined =
    "the user declined to trust this MCP read-only hint — do not retry it; continue with other trusted "
    "read-only tools or ask how to proceed.";
constexpr std::string_view kBashTrustReason =
    "This bash command is not in Kestrune's built-in read-only set. Confirm only if this exact prefix is "
    "read-only for planning and research. Auto/YOLO approval cannot answer this trust prompt.";
constexpr std::string_view kBashTrustDeclined =
    "the user declined to trust this bash command as read-only for plan mode — do not retry it; continue "
    "with "
    "other trusted read-only tools or ask how to proceed.";

agent::GateDecision TrustAborted(Error err) {
  return {false, std::string(permission::kAbortedReason), std::move(err)};
}

// The interactive gate's approver. It holds the approvals weakly, as they own the gate
// that holds it.
class GateApprover final : public permission::Approver, public permission::ReasonedApprover {
 public:
  explicit GateApprover(std::weak_ptr<SessionApprovals> a) : a_(std::move(a)) {}
  Result<permission::Approval> Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                       std::string_view args) override {
    auto got = ApproveWithReason(ctx, tool, subject, args);
    if (got) got->reason.clear();
    return got;
  }
  Result<permission::Approval> ApproveWithReason(const Context& ctx, std::string_view tool,
                                                 std::string_view subject, std::string_view args) override {
    auto a = a_.lock();
    if (!a) return Fail(Error::New(std::string(kApprovalsClosed)));
    return a->approveToolCall(ctx, tool, subject, args);
  }

 private:
  std::weak_ptr<SessionApprovals> a_;
};

class TrustApprover final : public agent::PlanModeReadOnlyTrustGate {
 public:
  explicit TrustApprover(std::weak_ptr<SessionApprovals> a) : a_(std::move(a)) {}
  agent::GateDecision CheckPlanModeReadOnlyTrust(const Context& ctx,
                                                 const agent::PlanModeReadOnlyTrustRequest& req) override {
    auto a = a_.lock();
    if (!a) return TrustAborted(Error::New(std::string(kApprovalsClosed)));
    return a->checkReadOnlyTrust(ctx, req);
  }

 private:
  std::weak_ptr<SessionApprovals> a_;
};

// What the orchestrator asks of approvals around a plan-mode turn. It may be kept
// past the approvals' end: then nothing waits and nothing is asked.
class OwnedPlanApprovals final : public PlanApprovals {
 public:
  explicit OwnedPlanApprovals(std::weak_ptr<SessionApprovals> a) : a_(std::move(a)) {}
  bool HasPending() const override {
    auto a = a_.lock();
    return a && a->hasPending();
  }
  Result<bool> RequestApprovalWithReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                         std::string_view args) override {
    auto a = a_.lock();
    if (!a) return Fail(Error::New(std::string(kApprovalsClosed)));
    return a->requestWithReason(ctx, tool, subject, "", args);
  }
  void PlanModeChanged(bool on) override {
    if (auto a = a_.lock()) a->setAgentPlanMode(on, true);
  }
  void SetPlanAutoApproval(bool on) override {
    if (auto a = a_.lock()) a->setPlanAutoApprove(on);
  }

 private:
  std::weak_ptr<SessionApprovals> a_;
};

// A plain word such as a subcommand or a target name: a letter, then letters, digits,
// "-" and "_"; the words a proposed prefix is made of after its first.
bool PlainPrefixWord(std::string_view word) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (word.empty() || !letter(word[0])) return false;
  return std::all_of(word.begin() + 1, word.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Whether a prefix the person trusted for the session covers the judged command: its
// words begin with the prefix's words, word for word (a quoted "a b" is one word and
// names another program than a and b), and what follows holds nothing that changes
// what the trusted words do. An option never does: the person trusted the words they
// were shown, not a switch after them that makes the program read other
// instructions, run another program or write; nor a pattern, whose matches they never
// saw. A plain word does only where the proposal itself would have taken it into the
// prefix (directly after it, up to three words): after any other word it is an
// operand the program may act on, such as a make target.
bool TrustedPrefixCovers(std::string_view prefix, std::string_view command) {
  // A file pattern becomes the names of whatever files match when the line runs
  // ("make lint i*" runs "make lint install"): words no one judged.
  if (shellparse::HasGlobPattern(command)) return false;
  auto words = shellparse::StaticFields(command);
  if (!words) return false;
  const std::vector<std::string> trusted = strings::Fields(prefix);
  if (trusted.empty() || words->size() < trusted.size() ||
      !std::equal(trusted.begin(), trusted.end(), words->begin()))
    return false;
  size_t prefix_words = trusted.size();
  bool past_operand = false;
  for (size_t i = trusted.size(); i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if (w.starts_with("-")) return false;
    if (!PlainPrefixWord(w)) {
      past_operand = true;
    } else if (past_operand || ++prefix_words > 3) {
      return false;
    }
  }
  return true;
}

}  // namespace

void GateBypassNote::Mark(std::string_view reason) {
  std::string_view trimmed = strings::TrimSpace(reason);
  if (trimmed.empty()) return;
  std::lock_guard lock(mu_);
  if (reason_.empty()) reason_ = std::string(trimmed);
}

std::string GateBypassNote::Get() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void GateBypassNote::Clear() {
  std::lock_guard lock(mu_);
  reason_.clear();
}

SessionApprovals::SessionApprovals(Parts parts)
    : policy_(std::move(parts.policy)),
      questions_(parts.questions ? std::move(parts.questions) : std::make_shared<Questions>()),
      sink_(parts.sink ? std::move(parts.sink) : event::Discard()),
      agent_(std::move(parts.agent)),
      hooks_(std::move(parts.hooks)),
      guardian_(std::move(parts.guardian)),
      tasks_(parts.tasks ? std::move(parts.tasks) : std::make_shared<TaskGroup>()),
      bypass_(parts.bypass ? std::move(parts.bypass) : std::make_shared<GateBypassNote>()),
      remember_(std::move(parts.remember)),
      remember_mcp_trust_(std::move(parts.remember_mcp_trust)),
      remember_command_trust_(std::move(parts.remember_command_trust)),
      manager_(kModeAsk, parts.timeout, parts.workspace_root, policy_, *questions_),
      gate_(std::move(parts.gate)) {
  undos_.SetForget(std::move(parts.forget));
}

std::shared_ptr<SessionApprovals> SessionApprovals::New(Parts parts) {
  std::shared_ptr<SessionApprovals> a(new SessionApprovals(std::move(parts)));
  a->install();
  return a;
}

void SessionApprovals::install() {
  plan_approvals_ = std::make_shared<OwnedPlanApprovals>(weak_from_this());
  if (!gate_ && agent_) {
    // Approvals built again over the same agent keep the gate its tools share.
    std::shared_ptr<agent::Gate> current = agent_->Gate();
    gate_ = agent::AsForwardingGate(current);
    if (!gate_) gate_ = NewForwardingGate(std::move(current));
  }
  if (!gate_) gate_ = NewForwardingGate(nullptr);
  if (agent_) agent_->SetGate(gate_);
}

void SessionApprovals::setMode(std::string_view mode) {
  std::string normalized = NormalizeToolApprovalMode(mode);
  std::vector<ApprovalReplyChannel> drained = manager_.setMode(normalized);
  gate_->SetTarget(newInteractiveGate());
  for (const auto& reply : drained) (void)reply->TrySend(ApprovalReply{true, false, false});
}

std::string SessionApprovals::mode() const {
  return manager_.mode();
}

void SessionApprovals::SetMode(bool plan, bool yolo) {
  setPlanMode(plan);
  setAgentPlanMode(plan, false);
  setMode(yolo ? kModeYolo : kModeAsk);
}

void SessionApprovals::switchPlanMode(bool on) {
  setPlanMode(on);
  std::shared_ptr<PlanApprovals> told;
  {
    std::lock_guard lock(turn_plan_mu_);
    told = turn_plan_approvals_;
  }
  if (told) told->PlanModeChanged(on);
}

void SessionApprovals::enterPlanMode() {
  switchPlanMode(true);
  setAgentPlanMode(true, true);
}

void SessionApprovals::setTurnPlanApprovals(std::shared_ptr<PlanApprovals> approvals) {
  std::lock_guard lock(turn_plan_mu_);
  turn_plan_approvals_ = std::move(approvals);
}

void SessionApprovals::setAgentPlanMode(bool on, bool runner) {
  if (agent_) agent_->SetPlanMode(on, runner);
}

void SessionApprovals::setPlanAutoApprove(bool on) { manager_.setPlanAutoApprove(on); }

bool SessionApprovals::hasPending() const {
  return manager_.hasPending();
}

void SessionApprovals::clearAll() {
  manager_.clearAll();
}

std::shared_ptr<agent::Gate> SessionApprovals::newInteractiveGate() {
  permission::Policy policy = policy_;
  std::string mode = manager_.mode();
  policy.mode = mode == kModeAsk ? permission::Decision::kAsk : permission::Decision::kAllow;
  // Whatever the rules and the mode allow, these are put to a person.
  policy.ask.push_back(permission::Rule{"remember", "", false});
  policy.ask.push_back(permission::Rule{"forget", "", false});
  policy.ask.push_back(permission::Rule{"exit_plan_mode", "", false});
  auto gate =
      std::make_shared<permission::Gate>(std::move(policy), std::make_shared<GateApprover>(weak_from_this()));
  return std::make_shared<PermissionAgentGate>(std::move(gate));
}

void SessionApprovals::enableInteractive() {
  interactive_.store(true);
  auto trust = std::make_shared<TrustApprover>(weak_from_this());
  gate_->SetTarget(newInteractiveGate());
  if (agent_) {
    agent_->SetGate(gate_);
    agent_->SetReadOnlyTrustGate(trust);
  }
}

bool SessionApprovals::approve(const std::string& id, bool allow, bool session, bool persist) {
  auto pending = manager_.resolve(id);
  if (!pending || !pending->reply) return false;
  // Room for one answer, and the entry is gone: this send never blocks or doubles.
  (void)pending->reply->TrySend(ApprovalReply{allow, session, persist});
  return true;
}

void SessionApprovals::runHooks(const Context& ctx, std::string_view tool, std::string_view subject,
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

Result<SessionApprovals::Answer> SessionApprovals::requestDecision(
    const Context& ctx, std::string_view tool, std::string_view subject, std::string_view reason,
    std::string_view args, bool fresh, const std::function<void(const Answer&)>& on_answer) {
  if (auto pre = unpromptedAnswer(tool, subject, args, fresh)) return *pre;
  if (!interactive_.load()) return Answer{false, false, false};
  std::lock_guard prompt(manager_.promptLock());
  // A grant or a mode switch may have come while this request waited for its turn.
  if (auto pre = unpromptedAnswer(tool, subject, args, fresh)) return *pre;
  auto registered = manager_.registerDecision(tool, subject, reason, fresh);
  // The change a file-writing call would make goes to the page ahead of the question.
  if (!fresh) agent::ShowApprovalPreview(ctx);
  event::Event e;
  e.kind = event::Kind::kApprovalRequest;
  e.approval = manager_.promptEvent(registered.id, tool, subject, reason, fresh);
  sink_->Emit(e);
  runHooks(ctx, tool, subject, args);
  CancelableContext wait = manager_.waitContext(ctx);
  auto reply = registered.reply->RecvResult(wait.ctx);
  Error ended = wait.ctx.Err();
  wait.cancel();
  if (reply) {
    if (!reply->allow) bypass_->Mark(kUserDenied);
    Answer answer{reply->allow, reply->session, reply->persist, true, ""};
    // Still under the prompt lock: a request waiting for it sees the grant.
    if (on_answer) on_answer(answer);
    return answer;
  }
  manager_.cancel(registered.id);
  bypass_->Mark(kUnresolved);
  // A prompt dropped with its turn reads as a cancellation.
  return Fail(ended ? ended : kErrCanceled);
}

std::optional<SessionApprovals::Answer> SessionApprovals::unpromptedAnswer(std::string_view tool,
                                                                           std::string_view subject,
                                                                           std::string_view args,
                                                                           bool fresh) const {
  switch (manager_.preApprovalFor(tool, subject, fresh)) {
    case ApprovalManager::PreApproval::kNone:
      return std::nullopt;
    case ApprovalManager::PreApproval::kMode:
      return Answer{true, false, false};
    case ApprovalManager::PreApproval::kGrant:
      break;
  }
  if (fresh || permission::detail::CanonicalRuleTool(tool) != "bash") return Answer{true, false, false};
  // The grant was judged against the line's words as our parser reads them; bash
  // would read the line again. Unread by a person, it runs those words, or is asked.
  std::string exact = permission::JudgedShellArgs(args);
  if (exact.empty()) return std::nullopt;
  return Answer{true, false, false, false, std::move(exact)};
}

Result<bool> SessionApprovals::requestWithReason(const Context& ctx, std::string_view tool,
                                                 std::string_view subject, std::string_view reason,
                                                 std::string_view args) {
  Answer answer = TRY(requestAnswer(ctx, tool, subject, reason, args));
  return answer.allow;
}

Result<SessionApprovals::Answer> SessionApprovals::requestAnswer(const Context& ctx, std::string_view tool,
                                                                 std::string_view subject,
                                                                 std::string_view reason,
                                                                 std::string_view args) {
  // A chain of shell commands is never granted as a whole: the grant would cover
  // what the user never saw.
  const bool rememberable = !IsAlwaysAskTool(tool) && permission::CanRememberForScope(tool, subject);
  auto answer = TRY(requestDecision(ctx, tool, subject, reason, args, false, [&](const Answer& a) {
    if (a.allow && a.session && rememberable) manager_.grantSession(tool, subject);
  }));
  if (answer.allow && answer.persist && rememberable && remember_) {
    std::string rule = permission::RememberRuleForScope(tool, subject);
    if (!rule.empty()) emitRememberResult(remember_(rule));
  }
  return answer;
}

Result<permission::Approval> SessionApprovals::approveToolCall(const Context& ctx, std::string_view tool,
                                                               std::string_view raw_subject,
                                                               std::string_view args) {
  std::string subject = ApprovalDisplaySubject(tool, raw_subject, args);
  if (!interactive_.load()) {
    // Nobody is there to answer: what the mode or a grant lets through runs, the
    // rest is refused rather than put to no one.
    if (IsAlwaysAskTool(tool))
      return permission::Approval{false, false, std::string(kFreshHumanApprovalRequired)};
    if (auto pre = unpromptedAnswer(tool, subject, args, false))
      return permission::Approval{true, false, "", false, std::move(pre->run_args)};
    return permission::Approval{false, false, std::string(permission::kNoApproverReason)};
  }
  ToolCallReviewer* reviewer = guardian_ ? guardian_->Reviewer() : nullptr;
  if (reviewer == nullptr || manager_.preApproved(tool, subject)) {
    Answer answer = TRY(requestAnswer(ctx, tool, subject, "", args));
    return permission::Approval{answer.allow, false, "", answer.asked, std::move(answer.run_args)};
  }
  ToolCallReview review = TRY(reviewer->Review(ctx, tool, args, agent_ ? agent_->Conversation() : nullptr));
  if (review.allowed && !IsAlwaysAskTool(tool)) return permission::Approval{true, false, ""};
  bool allowed = TRY(requestWithReason(ctx, tool, subject, review.reason, args));
  return permission::Approval{allowed, false, allowed ? "" : review.reason};
}

void SessionApprovals::replay() {
  for (auto& approval : manager_.snapshotPrompts()) {
    event::Event e;
    e.kind = event::Kind::kApprovalRequest;
    e.approval = std::move(approval);
    sink_->Emit(e);
  }
  for (auto& ask : questions_->Waiting()) {
    event::Event e;
    e.kind = event::Kind::kAskRequest;
    e.ask = std::move(ask);
    sink_->Emit(e);
  }
}

Result<std::vector<event::AskAnswer>> SessionApprovals::ask(const Context& ctx,
                                                            const std::vector<event::AskQuestion>& questions) {
  std::lock_guard prompt(questions_->promptLock());
  auto registered = questions_->Register(questions);
  event::Event e;
  e.kind = event::Kind::kAskRequest;
  e.ask = event::Ask{registered.id, questions};
  sink_->Emit(e);
  CancelableContext wait = manager_.waitContext(ctx);
  auto answers = registered.reply->RecvResult(wait.ctx);
  Error ended = wait.ctx.Err();
  wait.cancel();
  if (answers) return std::move(*answers);
  questions_->Unregister(registered.id);
  bypass_->Mark("user question remained unresolved");
  // A dropped question (the turn was cancelled) reads as a cancellation.
  return Fail(ended ? ended : kErrCanceled);
}

bool SessionApprovals::answerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) {
  return questions_->Answer(id, std::move(answers));
}

bool SessionApprovals::questionPending() const { return questions_->Pending(); }

void SessionApprovals::dropQuestions() { questions_->DropAll(); }

// The plan-mode trust questions: whether an MCP tool's own read-only hint, or a shell
// command prefix outside the built-in read-only set, may be taken as read-only while
// planning. Only a person answers them; no approval mode does.
agent::GateDecision SessionApprovals::checkReadOnlyTrust(const Context& ctx,
                                                         const agent::PlanModeReadOnlyTrustRequest& req) {
  std::string prefix = NormalizePlanModeReadOnlyCommandPrefix(req.prefix);
  if (!prefix.empty()) return checkBashTrust(ctx, prefix, req);
  std::string server(strings::TrimSpace(req.server_name));
  std::string tool(strings::TrimSpace(req.raw_tool_name));
  if (server.empty() || tool.empty()) return {false, std::string(kMCPMetadataMissing), {}};
  std::string subject = Sprintf("MCP %s/%s as read-only for planning and research", server, tool);
  auto answer = requestDecision(ctx, req.tool_name, subject, kMCPTrustReason, req.args, true,
                                [&](const Answer& a) {
                                  if (a.allow && a.session) manager_.grantSession(req.tool_name, subject);
                                });
  if (!answer) return TrustAborted(answer.error());
  if (!answer->allow) return {false, std::string(kMCPTrustDeclined), {}};
  if (answer->persist && remember_mcp_trust_) {
    emitMCPReadOnlyTrustResult(remember_mcp_trust_(server, tool));
  }
  return {true, "", {}};
}

agent::GateDecision SessionApprovals::checkBashTrust(const Context& ctx, const std::string& prefix,
                                                     const agent::PlanModeReadOnlyTrustRequest& req) {
  std::string command(strings::TrimSpace(req.command));
  if (command.empty()) command = std::string(strings::TrimSpace(req.args));
  // A command the trusted prefix does not cover is put to the person, with the
  // command shown, as a prefix not trusted yet is.
  if (manager_.planModeReadOnlyCommandTrusted(prefix) && TrustedPrefixCovers(prefix, req.command))
    return {true, "", {}};
  std::string subject =
      Sprintf("Trust %q as a read-only command prefix while planning\nCommand: %s", prefix, command);
  const bool saves = static_cast<bool>(remember_command_trust_);
  auto answer = requestDecision(ctx, "plan_mode_read_only_command", subject, kBashTrustReason, req.args, true,
                                [&](const Answer& a) {
                                  // A prefix to be saved is trusted for the session whatever the
                                  // save's outcome.
                                  if (a.allow && (a.session || (a.persist && saves)))
                                    manager_.grantPlanModeReadOnlyCommand(prefix);
                                });
  if (!answer) return TrustAborted(answer.error());
  if (!answer->allow) return {false, std::string(kBashTrustDeclined), {}};
  if (answer->persist && saves) {
    emitPlanModeReadOnlyCommandTrustResult(remember_command_trust_(prefix));
  }
  return {.allowed = true, .reason = "", .err = {}, .asked = true};
}

// The notices of remembered approvals, each saved rule with its undo id, and the
// undo of a saved rule.
void SessionApprovals::setUndoRandom(std::function<Error(void* buf, size_t n)> fill) {
  undos_.SetRandom(std::move(fill));
}

std::string SessionApprovals::registerUndo(std::string_view rule) { return undos_.Register(rule); }

Error SessionApprovals::undo(std::string_view undo_id) {
  return undos_.Undo(undo_id, [&](const std::string& rule) { manager_.revokeSessionRule(rule); });
}

void SessionApprovals::emitNotice(event::Level level, std::string text) {
  event::Event e;
  e.kind = event::Kind::kNotice;
  e.level = level;
  e.text = std::move(text);
  sink_->Emit(e);
}

void SessionApprovals::emitRememberResult(const RememberResult& result) {
  if (result.Err) {
    emitNotice(event::Level::kWarn, Sprintf("permission save failed for %s: %v", result.Rule, result.Err));
    return;
  }
  std::string label = RememberConfigDisplayPath(result.Path);
  if (result.Saved) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.level = event::Level::kInfo;
    e.text = Sprintf("permission saved to %s: %s", label, result.Rule);
    std::string undo = registerUndo(result.Rule);
    if (!undo.empty()) {
      e.permission_rule_change = event::PermissionRuleChange{
          undo, std::string(strings::TrimSpace(result.Rule)), manager_.persistenceScope()};
    }
    sink_->Emit(e);
    return;
  }
  if (!strings::TrimSpace(result.CoveredBy).empty()) {
    emitNotice(event::Level::kInfo, Sprintf("permission already covered in %s: %s", label, result.CoveredBy));
  }
}

void SessionApprovals::emitMCPReadOnlyTrustResult(const MCPReadOnlyTrustResult& result) {
  std::string server(strings::TrimSpace(result.Server));
  std::string tool(strings::TrimSpace(result.Tool));
  if (result.Err) {
    emitNotice(event::Level::kWarn,
               Sprintf("MCP read-only trust save failed for %s/%s: %v", server, tool, result.Err));
    return;
  }
  std::string label = RememberConfigDisplayPath(result.Path);
  if (result.Saved) {
    emitNotice(event::Level::kInfo, Sprintf("MCP read-only trust saved to %s: %s/%s", label, server, tool));
  } else if (!strings::TrimSpace(result.CoveredBy).empty()) {
    emitNotice(event::Level::kInfo,
               Sprintf("MCP read-only trust already saved in %s: %s/%s", label, server, result.CoveredBy));
  }
}

void SessionApprovals::emitPlanModeReadOnlyCommandTrustResult(const PlanModeReadOnlyCommandTrustResult& result) {
  std::string prefix(strings::TrimSpace(result.Prefix));
  if (result.Err) {
    emitNotice(event::Level::kWarn,
               Sprintf("plan-mode read-only command trust save failed for %s: %v", prefix, result.Err));
  } else if (result.Saved) {
    emitNotice(event::Level::kInfo,
               Sprintf("plan-mode read-only command trust saved to %s: %s", result.Path, prefix));
  } else if (!strings::TrimSpace(result.CoveredBy).empty()) {
    emitNotice(event::Level::kInfo, Sprintf("plan-mode read-only command trust already saved in %s: %s",
                                            result.Path, result.CoveredBy));
  }
}

}  // namespace kestrune::control
