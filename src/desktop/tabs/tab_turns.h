// What the page sends into a tab and how it answers the agent: the turn API
// (plain, displayed, resumed, edited and tracked submissions, steering, shell
// commands, cancellation and the prompt scheduler's turn), approvals, remembered
// rules taken back, questions and their replay, and the tab's working mode as its
// TabModes. Each
// submission is screened for protected content and refused for a read-only channel
// or a tab without a controller before it reaches one; the controller runs under a
// read hold of the tab's controller_mu, after the workspace repair. It holds no state
// of its own: the tabs and the App lock are the registry's; the topic a first turn
// gives its tab is saved through the tab host, the mode a controller came to by itself
// through the tabs file, and the repair is the controller builds'.
//
//   TabTurns& turns = app.turns();
//   TRY(turns.SubmitToTab(tab_id, "run the tests"));
//   TRY(turns.ApproveTab(tab_id, approval_id, /*allow=*/true, /*session=*/false, /*persist=*/false));
//   TRY(turns.modes().SetModeForTab(tab_id, "plan"));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/front_door.h"
#include "desktop/tabs/tab_modes.h"
#include "platform/shell/bridge.h"

namespace kestrune::control {
class SessionAPI;
}  // namespace kestrune::control

namespace kestrune::desktop {

class AppEvents;
class KnowledgeBridge;
class SessionBindings;
class SessionsService;
class TabRebuildHost;
class TabRegistry;
class TabsFileStore;
struct WorkspaceTab;

class TabTurns {
 public:
  // What the turns reach of owners made after them.
  struct Options {
    // The sensitive-content check of every submission (the App's knowledge bridge).
    std::function<KnowledgeBridge&()> knowledge;
    // The workspace repair before a turn runs, under the tab's controller read hold
    // (TabControllerBuilds::RepairTabWorkspaceUnderReadHold).
    std::function<Error(const std::shared_ptr<WorkspaceTab>& tab, std::shared_lock<std::shared_mutex>& hold)>
        repair_tab_workspace_under_read_hold;
    // The title a first user turn may give its topic
    // (TopicTitler::MaybeAutoTitleTopicFromUserInput).
    std::function<bool(const std::shared_ptr<WorkspaceTab>& tab, std::string_view text)>
        auto_title_topic_from_user_input;
    // The tab's own "/effort" command (TabAgentSettings::RunEffortCommandForTab).
    std::function<Error(std::string_view tab_id, std::string_view text)> run_effort_command_for_tab;
  };
  // host saves the tabs file for the topic of a first turn, sessions indexes that
  // topic and bindings keeps the tab's session path; events tells the page; the modes
  // save through tabs_file; registry's mutex is the App lock. All of them must
  // outlive it.
  TabTurns(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions, SessionBindings& bindings,
           TabsFileStore& tabs_file, AppEvents& events, Options options);
  TabTurns(const TabTurns&) = delete;
  TabTurns& operator=(const TabTurns&) = delete;

  // The turn API (turn_api.cpp, tab_turns_tracked.cpp). A blank tab id means the active
  // tab. Every submission is refused before it reaches a controller when its text
  // carries protected content without a one-time authorization, when the tab is a
  // read-only channel or when it has no controller yet; the controller runs under a
  // read hold of the tab's controller_mu, after the workspace repair.
  struct TrackedSubmitRequest {
    std::string submission_id, display, input, sensitive_authorization;
  };
  struct SubmissionReceipt {
    std::string submission_id, status;
  };
  Error Submit(std::string_view text) { return SubmitToTab("", text); }
  Error SubmitToTab(std::string_view tab_id, std::string_view text);
  Error SubmitDisplay(std::string_view display, std::string_view input) {
    return SubmitDisplayToTab("", display, input);
  }
  Error SubmitDisplayToTab(std::string_view tab_id, std::string_view display, std::string_view input);
  Error SubmitResumeDisplayToTab(std::string_view tab_id, std::string_view display, std::string_view input);
  Error SubmitEditedDisplayToTab(std::string_view tab_id, std::string_view display, std::string_view input,
                                 std::string_view pre_edit);
  Result<SubmissionReceipt> SubmitTrackedToTab(std::string_view tab_id, const TrackedSubmitRequest& req);
  Result<SubmissionReceipt> QueueTrackedToTab(std::string_view tab_id, const TrackedSubmitRequest& req);
  Result<SubmissionReceipt> SteerTrackedForTab(std::string_view tab_id, const TrackedSubmitRequest& req);
  Error Steer(std::string_view text) { return SteerForTab("", text); }
  Error SteerForTab(std::string_view tab_id, std::string_view text);
  Error RunShell(std::string_view command) { return RunShellForTab("", command); }
  Error RunShellForTab(std::string_view tab_id, std::string_view command);
  void Cancel() { CancelTab(""); }
  // Takes no controller lock, so that it reaches a turn while a submission waits.
  void CancelTab(std::string_view tab_id);
  // The tab's queued messages of those submissions, taken out before they start; how
  // many were.
  size_t DropQueuedForTab(std::string_view tab_id, const std::vector<std::string>& submission_ids);
  // The prompt scheduler's submission: true when the turn reached the controller.
  bool SubmitUserTurnToTab(std::string_view tab_id, std::string_view text);
  // "workspace failed to start: <err>" for a tab with a start-up error, else
  // "workspace is still starting" (also without a tab).
  Error WorkspaceNotReadyErr(const WorkspaceTab* tab) const;
  // A tab without a topic gets a new one before its first user turn (tab_turns_topic_turn.cpp).
  void EnsureTabTopicIndexedForUserTurn(const std::shared_ptr<WorkspaceTab>& tab);

  // Approvals and questions (tab_turns_prompts.cpp). A blank tab id means the active tab;
  // any other is looked up exactly as given.
  struct QuestionAnswer {
    std::string question_id;
    std::vector<std::string> selected;
  };
  Error Approve(std::string_view approval_id, bool allow, bool session, bool persist) {
    return ApproveTab("", approval_id, allow, session, persist);
  }
  Error ApproveTab(std::string_view tab_id, std::string_view approval_id, bool allow, bool session,
                   bool persist);
  Error UndoPermissionRuleForTab(std::string_view tab_id, std::string_view undo_id);
  static bool ApprovalCanRemember(std::string_view tool_name, std::string_view subject);
  Error AnswerQuestion(std::string_view question_id, const std::vector<QuestionAnswer>& answers) {
    return AnswerQuestionForTab("", question_id, answers);
  }
  Error AnswerQuestionForTab(std::string_view tab_id, std::string_view question_id,
                             const std::vector<QuestionAnswer>& answers);
  // Every open tab and detached runtime shows its waiting prompts again, each once.
  void ReplayPendingPrompts();
  // The tab's working mode (tab_modes.h).
  TabModes& modes() { return modes_; }

  // The bound methods of the turn API, of approvals and questions and of the modes,
  // added to m (tab_turns_methods.cpp).
  void AddMethods(shell::Methods& m);

 private:
  // The guarded call of the turn API: runs call on the tab's controller under a read
  // hold of its controller_mu; before_ready runs after the read-only check and may
  // answer the call itself.
  using TurnCall = std::function<Error(const std::shared_ptr<WorkspaceTab>&, control::SessionAPI&)>;
  using TurnShortcut = std::function<std::optional<Error>(const std::shared_ptr<WorkspaceTab>&)>;
  Error GuardedTurnCall(std::string_view tab_id, const TurnCall& call,
                        const TurnShortcut& before_ready = nullptr);
  Error SubmitToTabAuthorized(std::string_view tab_id, std::string_view text);
  Error SubmitDisplayToTabAuthorized(std::string_view tab_id, std::string_view display,
                                     std::string_view input);
  // The tracked methods: the controller's operation, and whether local commands are
  // handled here instead of being refused by the controller.
  using TrackedOp = Result<control::SubmissionDisposition> (control::SessionAPI::*)(std::string_view,
                                                                                    std::string_view,
                                                                                    std::string_view);
  Result<SubmissionReceipt> TrackedTurn(std::string_view tab_id, const TrackedSubmitRequest& req,
                                        TrackedOp op, bool local_commands);
  void IndexAndTitleForUserTurn(const std::shared_ptr<WorkspaceTab>& tab, std::string_view title_text);

  TabRegistry& registry_;
  TabRebuildHost& host_;
  SessionsService& sessions_;
  SessionBindings& bindings_;
  AppEvents& events_;
  Options options_;
  TabModes modes_;
};

}  // namespace kestrune::desktop
