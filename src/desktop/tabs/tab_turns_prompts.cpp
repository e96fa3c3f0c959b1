// The page's answers to the agent's prompts: approvals, remembered rules taken back,
// questions, and the replay of every prompt still waiting after the page reloads.
#include <set>
#include <string>

#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "i18n/shown.h"
#include "permission/gate.h"

namespace kestrune::desktop {

// Settles one waiting approval on the tab's controller. The two refusals differ: without a
// controller the whole target is gone, while a false from Approve means that this ID is not
// pending there.
Error TabTurns::ApproveTab(std::string_view tab_id, std::string_view approval_id, bool allow, bool session,
                           bool persist) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return i18n::SayError(i18n::text::kErrApprovalTargetGone);
  if (!ctrl->ApprovalsGroup().Approve(std::string(approval_id), allow, session, persist))
    return i18n::SayError(i18n::text::kErrApprovalNotPendingFmt, approval_id);
  return {};
}

Error TabTurns::UndoPermissionRuleForTab(std::string_view tab_id, std::string_view undo_id) {
  if (auto ctrl = registry_.CtrlByTabID(tab_id)) return ctrl->ApprovalsGroup().UndoRememberedPermission(undo_id);
  // Without a controller the answer tells a failed start from one still under way. TabByID may
  // find no tab; WorkspaceNotReadyErr accepts null and then says the workspace is still starting.
  return WorkspaceNotReadyErr(registry_.TabByID(tab_id).get());
}

bool TabTurns::ApprovalCanRemember(std::string_view tool_name, std::string_view subject) {
  return permission::CanRememberForScope(tool_name, subject);
}

Error TabTurns::AnswerQuestionForTab(std::string_view tab_id, std::string_view question_id,
                                     const std::vector<QuestionAnswer>& answers) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  if (!ctrl) return i18n::SayError(i18n::text::kErrQuestionTargetGone);
  std::vector<event::AskAnswer> converted;
  converted.reserve(answers.size());
  for (const QuestionAnswer& a : answers) converted.push_back({a.question_id, a.selected});
  if (!ctrl->ApprovalsGroup().AnswerQuestion(std::string(question_id), std::move(converted)))
    return i18n::SayError(i18n::text::kErrQuestionNotPendingFmt, question_id);
  return {};
}

void TabTurns::ReplayPendingPrompts() {
  // The controllers are collected under the App lock and called after its release, so that lock is
  // not held for the length of the replays. The shared pointers keep each controller alive should
  // its tab close in between; tabs without a controller have no prompts to show and are skipped.
  std::vector<std::shared_ptr<control::SessionAPI>> ctrls;
  {
    auto lock = registry_.LockForReading();
    for (const auto& tab : registry_.RuntimeTabsLocked())
      if (tab->ctrl) ctrls.push_back(tab->ctrl);
  }
  for (const auto& ctrl : ctrls) ctrl->ApprovalsGroup().ReplayPendingPrompts();
}

}  // namespace kestrune::desktop
