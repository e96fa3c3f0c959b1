// Storing a tab's planner and transcript displays through the sessions service.
#include "desktop/tabs/display_recording.h"

#include <algorithm>
#include <map>
#include <span>

#include "agent/turn_loop.h"
#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/services.h"
#include "desktop/sessions/session_side_files.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_registry.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// What one call works with. A non-null ctrl implies a non-null tab, because Resolve looks the
// controller up only for a tab that exists, so testing ctrl alone is enough before using either.
// The shared pointers keep both alive while files are written.
struct Resolved {
  SessionsService* sessions = nullptr;
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
};

Resolved Resolve(const TabRegistry& registry, SessionsService* sessions,
                 const std::shared_ptr<WorkspaceTab>& tab) {
  Resolved r{sessions, tab, nullptr};
  if (tab) r.ctrl = registry.TabController(*tab);
  return r;
}

// The controller's own directory wins. The service's directory for an empty argument is the
// fallback, and without a service the result is empty.
std::string ControllerSessionDir(SessionsService* sessions, const control::SessionAPI& ctrl) {
  if (!ctrl.SessionDir().empty()) return ctrl.SessionDir();
  return sessions ? sessions->DesktopSessionDir("") : "";
}

void FlushPlannerDisplay(const Resolved& r) {
  // Taking the turn comes before every check, so messages that cannot be stored are dropped here
  // and do not leak into the next turn's record.
  std::vector<HistoryMessage> messages = r.tab->planner_display.TakeTurn();
  if (messages.empty() || !r.sessions) return;
  std::string path = r.ctrl->SessionPath();
  if (path.empty()) return;
  std::vector<provider::Message> history = r.ctrl->History();
  // The search runs from the end, so with users "first" and then "plan the change" the display is
  // filed under the latter. If the newest user message is blank, nothing is stored; no older one
  // is tried.
  auto user = std::find_if(history.rbegin(), history.rend(),
                           [](const provider::Message& m) { return m.role == provider::kRoleUser; });
  if (user == history.rend() || strings::TrimSpace(user->content).empty()) return;
  // A lost planner display costs only its side view of the turn; nothing to tell.
  (void)r.sessions->RecordSessionPlannerDisplay(ControllerSessionDir(r.sessions, *r.ctrl), path,
                                                user->content, messages);
}

void FlushTranscriptDisplays(const Resolved& r, bool all_turns) {
  std::string path(strings::TrimSpace(r.ctrl->SessionPath()));
  if (path.empty() || !r.sessions) return;
  SessionsService& sessions = *r.sessions;
  std::string dir = ControllerSessionDir(r.sessions, *r.ctrl);
  std::vector<provider::Message> history = r.ctrl->History();
  std::vector<size_t> users;
  // Only user messages the service counts as visible open a turn. Any other user message stays
  // inside the span of the turn before it.
  for (size_t i = 0; i < history.size(); ++i)
    if (sessions.IsVisibleHistoryUser(dir, path, history[i])) users.push_back(i);
  if (users.empty()) return;
  std::map<std::string, std::string> todo_args = sessions.HistoryTodoArgsWithCompleteSteps(history);
  // The values point into the local history copy, which must therefore stay unmodified until the
  // loop below is done. When two results share a call id, the later one wins.
  std::map<std::string, const provider::Message*> results;
  for (const provider::Message& m : history)
    if (m.role == provider::kRoleTool && !m.tool_call_id.empty()) results[m.tool_call_id] = &m;
  // The early return on an empty list matters here: size() - 1 would wrap around for zero users.
  size_t first = all_turns ? 0 : users.size() - 1;
  for (size_t k = first; k < users.size(); ++k) {
    // A turn runs from just after its user message to the next visible one, or to the end. With
    // users at 1, 3 and 4 in a history of 8, the spans are [2,3), [4,4) and [5,8); the middle one
    // is empty and is skipped.
    size_t begin = users[k] + 1, end = k + 1 < users.size() ? users[k + 1] : history.size();
    if (begin >= end) continue;
    std::span<const provider::Message> span(history.data() + begin, end - begin);
    auto display = sessions.HistoryDisplayMessages(dir, path, span, todo_args, results);
    if (display.empty()) continue;
    const provider::Message& user = history[users[k]];
    // A failed write is logged and the loop goes on, so one turn's failure does not stop the turns
    // after it.
    if (Error err =
            sessions.RecordSessionTranscriptDisplay(dir, path, user.content, user.created_at, display))
      log::Warn("persist transcript display turn", {{"session", filepath::Base(path)}, {"error", err}});
  }
}

}  // namespace

void ResetPlannerDisplayTurn(const TabRegistry& registry, SessionsService* sessions,
                             const std::shared_ptr<WorkspaceTab>& tab) {
  Resolved r = Resolve(registry, sessions, tab);
  if (r.ctrl) r.tab->planner_display.ResetTurn();
}

void RecordPlannerDisplay(const TabRegistry& registry, SessionsService* sessions,
                          const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e) {
  // Tested before the lookup, so events from other sources return without asking the registry for
  // a controller.
  if (strings::TrimSpace(e.source) != "planner") return;
  Resolved r = Resolve(registry, sessions, tab);
  if (r.ctrl) r.tab->planner_display.Record(e);
}

void FlushAllTranscriptDisplays(const TabRegistry& registry, SessionsService* sessions,
                                const std::shared_ptr<WorkspaceTab>& tab) {
  Resolved r = Resolve(registry, sessions, tab);
  if (r.ctrl) FlushTranscriptDisplays(r, true);
}

void FlushTurnFailureDisplay(const TabRegistry& registry, SessionsService* sessions,
                             const std::shared_ptr<WorkspaceTab>& tab, const event::Event& e) {
  if (e.kind != event::Kind::kTurnDone || !e.err) return;
  Resolved r = Resolve(registry, sessions, tab);
  if (!r.ctrl) return;
  // A plan whose steps the model left unticked ends with those steps named, as the
  // conversation said it live.
  std::string words = e.err.Text();
  if (e.failure_code == "readiness_incomplete" && !strings::IsBlank(e.text))
    words = i18n::SayF(i18n::text::kOpenPlanStepsFmt, agent::QuotedPlanSteps(strings::Split(e.text, "\n")));
  // This three-argument overload is a different function from the four-argument one around it, so
  // the call does not recurse.
  desktop::FlushTurnFailureDisplay(*r.ctrl, ControllerSessionDir(r.sessions, *r.ctrl), words);
}

void FlushTurnDisplays(const TabRegistry& registry, SessionsService* sessions,
                       const std::shared_ptr<WorkspaceTab>& tab) {
  Resolved r = Resolve(registry, sessions, tab);
  if (!r.ctrl) return;
  FlushPlannerDisplay(r);
  FlushTranscriptDisplays(r, false);
}

}  // namespace kestrune::desktop
