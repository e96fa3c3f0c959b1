// What the page sends into a tab: plain, displayed, resumed and edited submissions,
// steering, shell commands and cancellation, each through one guarded call that
// refuses what must not be sent and runs the controller under the tab's read hold.
#include <memory>
#include <utility>

#include "base/strings.h"
#include "config/roots.h"
#include "desktop/core/services.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_controller_builds.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_settings.h"
#include "desktop/tabs/tab_turns.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// Said in the interface's language when it is made.
Error ReadOnlyChannelError() { return i18n::SayError(i18n::text::kErrChannelSessionReadOnly); }

}  // namespace

Error TabTurns::WorkspaceNotReadyErr(const WorkspaceTab* tab) const {
  std::string startup_err;
  if (tab) {
    auto lock = registry_.LockForReading();
    startup_err = tab->build.startup_err;
  }
  if (!strings::TrimSpace(startup_err).empty())
    return i18n::SayError(i18n::text::kWorkspaceFailedToStartFmt, startup_err);
  return i18n::SayError(i18n::text::kWorkspaceStillStarting);
}

TabTurns::TabTurns(TabRegistry& registry, TabRebuildHost& host, SessionsService& sessions,
                   SessionBindings& bindings, TabsFileStore& tabs_file, AppEvents& events, Options options)
    : registry_(registry),
      host_(host),
      sessions_(sessions),
      bindings_(bindings),
      events_(events),
      options_(std::move(options)),
      modes_(registry, tabs_file, events) {}

Error TabTurns::GuardedTurnCall(std::string_view tab_id, const TurnCall& call,
                                const TurnShortcut& before_ready) {
  auto [tab, ctrl] = registry_.TabAndCtrlByID(tab_id);
  if (tab && tab->read_only) return ReadOnlyChannelError();
  if (before_ready)
    if (std::optional<Error> answered = before_ready(tab)) return *answered;
  if (!ctrl) return WorkspaceNotReadyErr(tab.get());
  std::shared_lock hold(tab->controller_mu);
  if (!registry_.CurrentCtrlForTab(tab)) return WorkspaceNotReadyErr(tab.get());
  // The repair may swap the controller while the read hold is let go, so the one
  // that runs is read again afterwards.
  if (Error err = options_.repair_tab_workspace_under_read_hold(tab, hold)) return err;
  ctrl = registry_.CurrentCtrlForTab(tab);
  if (!ctrl) return WorkspaceNotReadyErr(tab.get());
  // Refused beside a running turn: the page lets the notice go when the turn ends.
  return MarkedBusyWhileTurnRuns(call(tab, *ctrl));
}

void TabTurns::IndexAndTitleForUserTurn(const std::shared_ptr<WorkspaceTab>& tab,
                                        std::string_view title_text) {
  EnsureTabTopicIndexedForUserTurn(tab);
  (void)options_.auto_title_topic_from_user_input(tab, title_text);
}

Error TabTurns::SubmitToTab(std::string_view tab_id, std::string_view text) {
  TRY(options_.knowledge().RequireSensitiveSubmissionAuthorization(tab_id, text, ""));
  return SubmitToTabAuthorized(tab_id, text);
}

Error TabTurns::SubmitToTabAuthorized(std::string_view tab_id, std::string_view text) {
  // "/effort" is the tab's own command: it works while the controller is still
  // being built, and is never sent to the model.
  auto effort = [&](const std::shared_ptr<WorkspaceTab>&) -> std::optional<Error> {
    std::string_view trimmed = strings::TrimSpace(text);
    if (!IsEffortCommand(trimmed)) return std::nullopt;
    (void)options_.run_effort_command_for_tab(tab_id, trimmed);  // it reports in the tab
    return Error{};
  };
  return GuardedTurnCall(
      tab_id,
      [&](const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl) -> Error {
        TRY(ctrl.SubmitDisplayAcknowledged(text, text));
        IndexAndTitleForUserTurn(tab, text);
        return {};
      },
      effort);
}

Error TabTurns::SubmitDisplayToTab(std::string_view tab_id, std::string_view display,
                                   std::string_view input) {
  TRY(options_.knowledge().RequireSensitiveSubmissionAuthorization(tab_id, input, ""));
  return SubmitDisplayToTabAuthorized(tab_id, display, input);
}

Error TabTurns::SubmitDisplayToTabAuthorized(std::string_view tab_id, std::string_view display,
                                             std::string_view input) {
  return GuardedTurnCall(tab_id,
                         [&](const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl) -> Error {
                           TRY(ctrl.SubmitDisplayAcknowledged(display, input));
                           IndexAndTitleForUserTurn(tab, display);
                           return {};
                         });
}

Error TabTurns::SubmitResumeDisplayToTab(std::string_view tab_id, std::string_view display,
                                         std::string_view input) {
  TRY(options_.knowledge().RequireSensitiveSubmissionAuthorization(tab_id, input, ""));
  return GuardedTurnCall(tab_id,
                         [&](const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl) -> Error {
                           IndexAndTitleForUserTurn(tab, display);
                           auto* resume = ctrl.ResumeSubmission();
                           if (!resume) return Error::New("resume submission admission is unavailable");
                           return resume->SubmitResumeDisplay(display, input);
                         });
}

Error TabTurns::SubmitEditedDisplayToTab(std::string_view tab_id, std::string_view display,
                                         std::string_view input, std::string_view pre_edit) {
  TRY(options_.knowledge().RequireSensitiveSubmissionAuthorization(tab_id, input, ""));
  return GuardedTurnCall(tab_id,
                         [&](const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl) -> Error {
                           IndexAndTitleForUserTurn(tab, display);
                           ctrl.SubmitEditedDisplay(display, input, pre_edit);
                           return {};
                         });
}

Error TabTurns::SteerForTab(std::string_view tab_id, std::string_view text) {
  TRY(options_.knowledge().RequireSensitiveSubmissionAuthorization(tab_id, text, ""));
  return GuardedTurnCall(tab_id,
                         [&](const std::shared_ptr<WorkspaceTab>&, control::SessionAPI& ctrl) -> Error {
                           ctrl.Steer(std::string(text));
                           return {};
                         });
}

Error TabTurns::RunShellForTab(std::string_view tab_id, std::string_view command) {
  return GuardedTurnCall(tab_id,
                         [&](const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl) -> Error {
                           EnsureTabTopicIndexedForUserTurn(tab);
                           ctrl.RunShell(command);
                           return {};
                         });
}

bool TabTurns::SubmitUserTurnToTab(std::string_view tab_id, std::string_view text) {
  if (options_.knowledge().RequireSensitiveSubmissionAuthorization(tab_id, text, "")) return false;
  bool handed = false;
  (void)GuardedTurnCall(tab_id,
                        [&](const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl) -> Error {
                          IndexAndTitleForUserTurn(tab, text);
                          ctrl.SubmitUserTurn(text, text);
                          handed = true;
                          return {};
                        });
  return handed;
}

void TabTurns::CancelTab(std::string_view tab_id) {
  if (auto ctrl = registry_.CtrlByTabID(tab_id)) ctrl->Cancel();
}

size_t TabTurns::DropQueuedForTab(std::string_view tab_id, const std::vector<std::string>& submission_ids) {
  auto ctrl = registry_.CtrlByTabID(tab_id);
  return ctrl ? ctrl->DropQueued(submission_ids) : 0;
}

void TabControllerBuilds::BindControllerDisplayRecorder(control::SessionAPI* ctrl) {
  if (!ctrl) return;
  std::shared_ptr<SessionsService> sessions = owners_.sessions;
  ctrl->SetDisplayRecorder([ctrl, sessions](std::string_view sent, std::string_view displayed) {
    std::string dir = ctrl->SessionDir();
    if (dir.empty()) dir = config::SessionDir();
    (void)sessions->RecordSessionDisplay(dir, ctrl->SessionPath(), sent, displayed);
  });
}

}  // namespace kestrune::desktop
