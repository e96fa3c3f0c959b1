// The approvals of one session that wait for the user: tool calls the gate put to a
// person, the session grants that answers left behind, the shell prefixes trusted as
// read-only while planning, the approval mode and the short-lived plan auto-approval.
// Prompts share one id counter and one prompt lock with the agent's questions, so the
// user sees one prompt at a time, numbered "1", "2", ... across both kinds.
//
// "remember", "forget" and "exit_plan_mode" are never let through by a mode, a
// session grant or the plan auto-approval: only a person's answer runs them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "event/event.h"
#include "permission/policy.h"

namespace kestrune::control {

class Questions;

inline constexpr std::string_view kModeAsk = "ask";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeYolo = "yolo";

// "auto" for auto, allow and approve; "yolo" for yolo, full, bypass and full-access
// (trimmed, any case); "ask" for anything else.
std::string NormalizeToolApprovalMode(std::string_view mode);

// The tools only a person's fresh answer may run.
bool IsAlwaysAskTool(std::string_view tool);

// One answer: run it, also for the rest of the session, also as a saved rule.
struct ApprovalReply {
  bool allow = false;
  bool session = false;
  bool persist = false;
};
using ApprovalReplyChannel = std::shared_ptr<Channel<ApprovalReply>>;

struct PendingApproval {
  std::string tool;
  std::string subject;
  std::string reason;
  bool fresh = false;       // a trust prompt only a person may answer
  bool auto_drain = false;  // the auto mode would have allowed it when it was asked
  ApprovalReplyChannel reply;
};

class ApprovalManager {
 public:
  // The scope of saved rules is "workspace" with a root, else "global".
  ApprovalManager(std::string_view mode, std::chrono::nanoseconds timeout, std::string_view workspace_root,
                  permission::Policy policy, Questions& questions);

  // Held by one prompt from its registration until its answer.
  std::mutex& promptLock();
  const std::string& persistenceScope() const { return persistence_scope_; }

  bool preApproved(std::string_view tool, std::string_view subject) const;
  bool preApprovedForDecision(std::string_view tool, std::string_view subject, bool fresh) const;
  // What lets the call through without a prompt: nothing, the mode (or the plan
  // auto-approval), or a session grant whose words the call was judged against.
  enum class PreApproval { kNone, kMode, kGrant };
  PreApproval preApprovalFor(std::string_view tool, std::string_view subject, bool fresh) const;

  struct Registered {
    std::string id;
    ApprovalReplyChannel reply;
  };
  Registered registerDecision(std::string_view tool, std::string_view subject, std::string_view reason,
                              bool fresh);
  void cancel(const std::string& id);
  // Removes the approval so that exactly one answer reaches it.
  std::optional<PendingApproval> resolve(const std::string& id);
  // Forgets every waiting approval and closes its channel; no answer is sent.
  void clearAll();
  bool hasPending() const;

  void grantSession(std::string_view tool, std::string_view subject);
  // Takes back the grant equal to rule and every grant it covers.
  void revokeSessionRule(std::string_view rule);
  bool planModeReadOnlyCommandTrusted(std::string_view prefix) const;
  void grantPlanModeReadOnlyCommand(std::string_view prefix);

  std::string mode() const;
  // Stores the mode and takes out the waiting approvals it lets through.
  std::vector<ApprovalReplyChannel> setMode(std::string_view mode);
  void setPlanAutoApprove(bool on);

  // ctx, ending after the approval time-out when there is one.
  CancelableContext waitContext(const Context& ctx) const;

  // The prompt as the front end is shown it; fresh prompts offer no rule.
  event::Approval promptEvent(std::string_view id, std::string_view tool, std::string_view subject,
                              std::string_view reason, bool fresh) const;
  std::vector<event::Approval> snapshotPrompts() const;

 private:
  bool autoApprovalWouldAllowLocked(std::string_view tool, std::string_view subject) const;
  bool sessionGrantAllowsLocked(std::string_view tool, std::string_view subject) const;

  const permission::Policy policy_;
  const std::string persistence_scope_;
  const std::chrono::nanoseconds timeout_;
  Questions& questions_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, PendingApproval> approvals_;
  std::set<std::string> granted_;
  std::set<std::string> plan_mode_read_only_commands_;
  std::string mode_;
  bool plan_auto_approve_ = false;
};

// The words of prefix joined by single blanks.
std::string NormalizePlanModeReadOnlyCommandPrefix(std::string_view prefix);

}  // namespace kestrune::control
