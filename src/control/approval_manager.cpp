/*
 * Keeps the state behind tool approvals: the mode, the session's granted rules, the trusted
 * read-only command prefixes and the questions still waiting for a person. preApprovalFor tells
 * whether a call can go ahead without a question; registerDecision records one that cannot and
 * hands out its reply channel, and the entry leaves approvals_ by resolve, cancel, clearAll or a
 * mode change. mu_ guards this state and is not held during calls into questions_, which supplies
 * the ids.
 */
#include "control/approval_manager.h"

#include <utility>

#include "base/strings.h"
#include "control/questions.h"
#include "permission/gate.h"

namespace kestrune::control {

// Unknown or blank text falls back to asking; " Full-Access " becomes the yolo mode.
std::string NormalizeToolApprovalMode(std::string_view mode) {
  std::string m = strings::ToLower(strings::TrimSpace(mode));
  if (m == "auto" || m == "allow" || m == "approve") return std::string(kModeAuto);
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return std::string(kModeYolo);
  return std::string(kModeAsk);
}

bool IsAlwaysAskTool(std::string_view tool) {
  return tool == "remember" || tool == "forget" || tool == "exit_plan_mode";
}

// Joins the words with single spaces, so "git   log " and "git log" are one prefix. Grant and
// lookup both go through here and must keep doing so to match.
std::string NormalizePlanModeReadOnlyCommandPrefix(std::string_view prefix) {
  return strings::Join(strings::Fields(prefix), " ");
}

ApprovalManager::ApprovalManager(std::string_view mode, std::chrono::nanoseconds timeout,
                                 std::string_view workspace_root, permission::Policy policy,
                                 Questions& questions)
    : policy_(std::move(policy)),
      persistence_scope_(strings::TrimSpace(workspace_root).empty() ? "global" : "workspace"),
      timeout_(timeout),
      questions_(questions),
      mode_(mode) {}

std::mutex& ApprovalManager::promptLock() {
  return questions_.promptLock();
}

bool ApprovalManager::preApproved(std::string_view tool, std::string_view subject) const {
  return preApprovedForDecision(tool, subject, false);
}

bool ApprovalManager::preApprovedForDecision(std::string_view tool, std::string_view subject,
                                             bool fresh) const {
  return preApprovalFor(tool, subject, fresh) != PreApproval::kNone;
}

// Tells a grant from a mode, which preApprovedForDecision folds into yes or no. A fresh question
// skips the mode and plan auto-approval but may still match a session grant; an always-ask tool
// matches neither.
ApprovalManager::PreApproval ApprovalManager::preApprovalFor(std::string_view tool, std::string_view subject,
                                                             bool fresh) const {
  std::lock_guard lock(mu_);
  auto granted = [&] { return sessionGrantAllowsLocked(tool, subject) ? PreApproval::kGrant : PreApproval::kNone; };
  // A trust question is about what the call is, which no mode can know.
  if (fresh || IsAlwaysAskTool(tool)) return granted();
  if (mode_ == kModeYolo || plan_auto_approve_) return PreApproval::kMode;
  return granted();
}

bool ApprovalManager::autoApprovalWouldAllowLocked(std::string_view tool, std::string_view subject) const {
  if (IsAlwaysAskTool(tool)) return false;
  // The copy answers what the policy would say with allow as its mode, without changing the
  // session's own.
  permission::Policy auto_policy = policy_;
  auto_policy.mode = permission::Decision::kAllow;
  return auto_policy.DecideSubject(tool, false, subject) == permission::Decision::kAllow;
}

bool ApprovalManager::sessionGrantAllowsLocked(std::string_view tool, std::string_view subject) const {
  if (IsAlwaysAskTool(tool)) return false;
  for (const auto& rule : granted_) {
    if (permission::AllowRuleStringAllows(rule, tool, subject)) return true;
  }
  return false;
}

ApprovalManager::Registered ApprovalManager::registerDecision(std::string_view tool, std::string_view subject,
                                                              std::string_view reason, bool fresh) {
  auto reply = std::make_shared<Channel<ApprovalReply>>(1);
  std::string id = questions_.NextID();
  std::lock_guard lock(mu_);
  // Settled once, at registration, and read later by setMode. Fresh questions never drain on a
  // switch to auto.
  bool auto_drain = !fresh && autoApprovalWouldAllowLocked(tool, subject);
  approvals_[id] =
      PendingApproval{std::string(tool), std::string(subject), std::string(reason), fresh, auto_drain, reply};
  return {id, reply};
}

void ApprovalManager::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  approvals_.erase(id);
}

// Finding and removing happen under one lock, so of two answers to the same id the first gets the
// entry and the second gets nullopt.
std::optional<PendingApproval> ApprovalManager::resolve(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return std::nullopt;
  PendingApproval found = std::move(it->second);
  approvals_.erase(it);
  return found;
}

// Only the swap needs the lock; closing the channels afterwards means that a waiter it wakes can
// take mu_ at once. Unlike cancel, which only forgets the entry, this closes the reply.
void ApprovalManager::clearAll() {
  std::map<std::string, PendingApproval> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(approvals_);
  }
  for (auto& [id, pending] : dropped) pending.reply->Close();
}

bool ApprovalManager::hasPending() const {
  {
    std::lock_guard lock(mu_);
    if (!approvals_.empty()) return true;
  }
  return questions_.Pending();
}

void ApprovalManager::grantSession(std::string_view tool, std::string_view subject) {
  std::string rule = permission::SessionGrantRuleForScope(tool, subject);
  if (rule.empty()) return;
  std::lock_guard lock(mu_);
  granted_.insert(std::move(rule));
}

void ApprovalManager::revokeSessionRule(std::string_view rule) {
  std::string_view trimmed = strings::TrimSpace(rule);
  if (trimmed.empty()) return;
  std::lock_guard lock(mu_);
  // Revoking a broad rule also removes the narrower grants it covers; a narrow rule does not
  // remove a broader grant.
  std::erase_if(granted_, [&](const std::string& granted) {
    return granted == trimmed || permission::RuleCoversString(trimmed, granted);
  });
}

bool ApprovalManager::planModeReadOnlyCommandTrusted(std::string_view prefix) const {
  std::string normalized = NormalizePlanModeReadOnlyCommandPrefix(prefix);
  if (normalized.empty()) return false;
  std::lock_guard lock(mu_);
  return plan_mode_read_only_commands_.contains(normalized);
}

void ApprovalManager::grantPlanModeReadOnlyCommand(std::string_view prefix) {
  std::string normalized = NormalizePlanModeReadOnlyCommandPrefix(prefix);
  if (normalized.empty()) return;
  std::lock_guard lock(mu_);
  plan_mode_read_only_commands_.insert(std::move(normalized));
}

std::string ApprovalManager::mode() const {
  std::lock_guard lock(mu_);
  return NormalizeToolApprovalMode(mode_);
}

// Removes each waiting question the new mode settles and returns its reply channel; the entry is
// gone by then, so answering is left to the caller. For example, a plain call whose auto_drain is
// false stays in auto but goes in yolo, while remember stays in both.
std::vector<ApprovalReplyChannel> ApprovalManager::setMode(std::string_view mode) {
  std::vector<ApprovalReplyChannel> drained;
  std::lock_guard lock(mu_);
  mode_ = std::string(mode);
  if (mode_ != kModeAuto && mode_ != kModeYolo) return drained;
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    const PendingApproval& p = it->second;
    bool lets_through = !p.fresh && !IsAlwaysAskTool(p.tool) && (mode_ == kModeYolo || p.auto_drain);
    if (!lets_through) {
      ++it;
      continue;
    }
    drained.push_back(p.reply);
    it = approvals_.erase(it);
  }
  return drained;
}

// Affects later checks only; questions already waiting are left in place.
void ApprovalManager::setPlanAutoApprove(bool on) {
  std::lock_guard lock(mu_);
  plan_auto_approve_ = on;
}

// A timeout of zero or less means no deadline, though the wait can still be cancelled.
CancelableContext ApprovalManager::waitContext(const Context& ctx) const {
  return timeout_.count() > 0 ? WithTimeout(ctx, timeout_) : WithCancel(ctx);
}

event::Approval ApprovalManager::promptEvent(std::string_view id, std::string_view tool,
                                             std::string_view subject, std::string_view reason,
                                             bool fresh) const {
  event::Approval a{
      std::string(id), std::string(tool), std::string(subject), std::string(reason), "", "", ""};
  // No grant or saved rule is ever made for these, so none is offered.
  if (fresh || IsAlwaysAskTool(tool)) return a;
  a.session_rule = permission::SessionGrantRuleForScope(tool, subject);
  a.persistent_rule = permission::RememberRuleForScope(tool, subject);
  // Without a rule to save there is no scope to show.
  if (!a.persistent_rule.empty()) a.persistence_scope = persistence_scope_;
  return a;
}

std::vector<event::Approval> ApprovalManager::snapshotPrompts() const {
  std::vector<std::pair<std::string, PendingApproval>> pending;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, so that the prompts can be built without holding it.
    for (const auto& [id, p] : approvals_) pending.emplace_back(id, p);
  }
  std::vector<event::Approval> out;
  for (const auto& [id, p] : pending) out.push_back(promptEvent(id, p.tool, p.subject, p.reason, p.fresh));
  return out;
}

}  // namespace kestrune::control
