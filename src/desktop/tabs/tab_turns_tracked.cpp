// The tracked submissions: the page names each one, and the receipt tells it whether
// the turn started, waits behind the running one, steers it, or was a local command
// handled at once.
#include "base/strings.h"
#include "control/session_api.h"
#include "desktop/core/services.h"
#include "desktop/tabs/tab_settings.h"
#include "desktop/tabs/tab_turns.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Result<TabTurns::SubmissionReceipt> TabTurns::TrackedTurn(std::string_view tab_id,
                                                          const TrackedSubmitRequest& req, TrackedOp op,
                                                          bool local_commands) {
  if (strings::TrimSpace(req.submission_id).empty())
    return Fail(i18n::SayError(i18n::text::kErrSubmissionIDRequired));
  TRY(options_.knowledge().RequireSensitiveSubmissionAuthorization(tab_id, req.input,
                                                                         req.sensitive_authorization));
  const std::string& display = req.display.empty() ? req.input : req.display;
  // A local command ("/effort", "/help", "!ls") goes the untracked way, so that the
  // commands the tab itself answers stay local. One shown as other text keeps that
  // text, except the tab's effort command, which shows nothing and must not reach
  // the controller as an unknown command.
  std::string_view trimmed = strings::TrimSpace(req.input);
  if (local_commands && (strings::HasPrefix(trimmed, "/") || strings::HasPrefix(trimmed, "!"))) {
    if (display == req.input || IsEffortCommand(trimmed)) {
      TRY(SubmitToTabAuthorized(tab_id, req.input));
    } else {
      TRY(SubmitDisplayToTabAuthorized(tab_id, display, req.input));
    }
    return SubmissionReceipt{req.submission_id, "completed"};
  }
  std::string status;
  TRY(GuardedTurnCall(tab_id,
                      [&](const std::shared_ptr<WorkspaceTab>& tab, control::SessionAPI& ctrl) -> Error {
                        status = TRY((ctrl.*op)(req.submission_id, display, req.input));
                        // Guidance joins the running turn, which has its topic already.
                        if (status != "guidance") IndexAndTitleForUserTurn(tab, display);
                        return {};
                      }));
  return SubmissionReceipt{req.submission_id, status};
}

Result<TabTurns::SubmissionReceipt> TabTurns::SubmitTrackedToTab(std::string_view tab_id,
                                                                 const TrackedSubmitRequest& req) {
  return TrackedTurn(tab_id, req, &control::SessionAPI::SubmitTrackedDisplay, true);
}

Result<TabTurns::SubmissionReceipt> TabTurns::QueueTrackedToTab(std::string_view tab_id,
                                                                const TrackedSubmitRequest& req) {
  return TrackedTurn(tab_id, req, &control::SessionAPI::QueueTrackedDisplay, false);
}

Result<TabTurns::SubmissionReceipt> TabTurns::SteerTrackedForTab(std::string_view tab_id,
                                                                 const TrackedSubmitRequest& req) {
  return TrackedTurn(tab_id, req, &control::SessionAPI::SteerTrackedDisplay, false);
}

}  // namespace kestrune::desktop
