// The removal of a session's files and the cleanup-pending mark that stands in for a
// removal or trash that failed or must wait: while the mark exists the session is
// hidden from every list, and the next runtime built for its directory finishes it
// (a "delete" mark into the trash, any other by removing the files).
#include "agent/store/session_list.h"
#include "base/format.h"
#include "desktop/sessions/session_trash.h"
#include "desktop/tabs/runtime_removal_steps.h"
#include "desktop/tabs/usage_overview_fence.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

Error RuntimeRemovalSteps::RemoveDesktopSessionArtifacts(std::string_view session_path) {
  return desktop::RemoveDesktopSessionArtifacts(session_path);
}

Error RuntimeRemovalSteps::CleanupIntentAfterMutation(const std::string& session_path,
                                                      std::string_view intent, const i18n::Text& frame,
                                                      const Error& err) {
  if (!err) return {};
  Error result = i18n::SayError(frame, err);
  if (Error mark = MarkCleanupPendingWithOverviewFence(session_path, intent)) {
    // The two intents the removals mark with are said by name; any other by its code.
    Error framed = intent == "delete"  ? i18n::SayError(i18n::text::kErrMarkDeleteCleanupPendingFmt, mark)
                   : intent == "clear" ? i18n::SayError(i18n::text::kErrMarkClearCleanupPendingFmt, mark)
                                       : Errorf("mark %s cleanup pending: %w", intent, mark);
    return Join({result, framed});
  }
  return result;
}

Error RuntimeRemovalSteps::MarkCleanupPendingWithOverviewFence(const std::string& session_path,
                                                               std::string_view intent) {
  // The marker hides the session from the overview's sessions: none computed while
  // it is being written may be kept.
  std::function<void()> end = overview_.BeginSettingsOverviewHardInvalidation();
  const auto& mark = options_.cleanup_pending_mark();
  Error err =
      mark ? mark(session_path, std::string(intent)) : agent::MarkCleanupPending(session_path, intent);
  end();
  return err;
}

Error RuntimeRemovalSteps::ReconcileDesktopCleanupPending(const std::string& session_dir) {
  return desktop::ReconcileDesktopCleanupPending(session_dir);
}

}  // namespace kestrune::desktop
