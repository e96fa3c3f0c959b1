// The TabMeta record of a tab, the tab listing, and the settings a new tab starts
// with.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "agent/store/branch_meta.h"
#include "autoresearch/summary.h"
#include "base/strings.h"
#include "control/session_api.h"
#include "desktop/core/services.h"
#include "desktop/sessions/project_tree.h"
#include "desktop/tabs/tab.h"
#include "desktop/tabs/tab_meta.h"
#include "desktop/tabs/tab_opening.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/tab_restore.h"
#include "desktop/tabs/tab_sink.h"
#include "desktop/tabs/tab_state.h"
#include "desktop/tabs/tab_status_queries.h"

namespace kestrune::desktop {

namespace {

// The last element of the root, or the root itself when that says nothing.
std::string WorkspaceNameOfRoot(const std::string& root) {
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "/") return root;
  return last;
}

void ApplyRuntimeStatus(TabMeta& m, const control::RuntimeStatus& st) {
  m.running = st.Running || st.PendingPrompt || st.BackgroundJobs > 0;
  m.pending_prompt = st.PendingPrompt;
  m.background_jobs = st.BackgroundJobs;
  m.cancel_requested = st.CancelRequested;
  m.cancellable = st.Cancellable;
  m.submission_id = st.SubmissionID;
  m.run_generation = st.RunGeneration;
  m.turn_started_at = st.TurnStartedAt;
}

// Recovery fields only from a readable meta that says the session was recovered.
void ApplyRecovery(TabMeta& m) {
  auto loaded = agent::LoadBranchMeta(m.session_path);
  if (!loaded || !loaded->found || !loaded->meta.recovered) return;
  m.recovered = true;
  m.recovery_reason = loaded->meta.recovery_reason;
  m.recovery_digest = loaded->meta.recovery_digest;
  m.recovery_parent_id = loaded->meta.parent_id;
}

}  // namespace

TabMeta TabOpening::TabMetaLocked(WorkspaceTab& tab, bool active) const {
  TabMeta m;
  std::tie(m.session_id, m.binding_id) = EnsureEventIdentity(&tab);
  m.id = tab.id;
  m.scope = tab.place.scope;
  m.workspace_root = m.workspace_path = m.cwd = tab.place.workspace_root;
  m.session_path = CurrentSessionPath(tab);
  m.mode = CurrentTabMode(&tab);
  m.collaboration_mode = CurrentTabCollaborationMode(&tab);
  m.tool_approval_mode = CurrentTabToolApprovalMode(&tab);
  m.token_mode = NormalizeTokenMode(tab.settings.token_mode);
  m.student_mode = tab.settings.student_mode;
  m.skill_profile = CurrentTabSkillProfile(&tab);
  m.goal = CurrentTabGoal(&tab);
  m.goal_status = CurrentTabGoalStatus(&tab);
  m.auto_research = CompactAutoResearch(tab.ctrl.get());
  m.topic_id = tab.place.topic_id;
  m.topic_title = tab.place.topic_title;
  m.read_only = tab.read_only;
  m.label = tab.label;
  m.ready = tab.build.ready;
  m.startup_err = tab.build.startup_err;
  if (auto unsaved = tab.autosave.Unsaved()) {
    m.unsaved = true;
    m.unsaved_folder = std::move(*unsaved);
  }
  m.notices = tab.held_notices.List();
  // Read before the run state: a turn that starts in between is then in neither, and
  // its events all come after the number the record names.
  if (tab.sink) m.live_turn = tab.sink->LiveTurnSoFar();
  m.active = active;
  if (tab.place.scope == "global") {
    m.workspace_name = sessions_.GlobalProjectTitle();
    m.project_color = sessions_.GlobalProjectColor();
  } else {
    m.workspace_name = WorkspaceNameOfRoot(tab.place.workspace_root);
    if (tab.place.scope == "project") {
      m.project_color = sessions_.ProjectColor(tab.place.workspace_root);
      m.workspace_gone = ProjectFolderGone(tab.place.workspace_root);
    }
  }
  if (tab.ctrl) {
    const control::RuntimeStatus st = tab.ctrl->RuntimeStatus();
    ApplyRuntimeStatus(m, st);
    // A turn the sink saw start but whose end it never heard (one run straight on the
    // controller, say) is over once the controller runs none: the session holds it,
    // and the page reads it there.
    if (m.live_turn && !st.Running) m.live_turn->events.clear();
    // A prompt of the turn that no longer waits was answered: shown again it would ask
    // once more. One that waits is in the record as it was asked.
    if (m.live_turn && !st.PendingPrompt)
      std::erase_if(m.live_turn->events, [](const Json& e) {
        const Json kind = e.value("kind", Json());
        return kind == "approval_request" || kind == "ask_request";
      });
  } else if (m.live_turn) {
    m.live_turn->events.clear();
  }
  ApplyRecovery(m);
  return m;
}

void TabOpening::EnrichTabMeta(TabMeta& meta) const {
  if (!meta.notices.empty()) {
    // The record of a tab opened or reused comes back on the page's call path, as the
    // listing does: a notice it carried could show ahead of the events still on their
    // way before it. It goes on the tab's own flow instead (see ListTabs).
    std::shared_ptr<TabEventSink> sink;
    {
      auto lock = registry_.LockForReading();
      if (auto it = registry_.tabs().find(meta.id); it != registry_.tabs().end() && it->second)
        sink = it->second->sink;
    }
    if (sink && sink->ResendHeldNotices(meta.notices)) meta.notices.clear();
  }
  if (meta.active) meta.git_branch = workspace_changes_->WorkspaceGitBranch(meta.workspace_root);
}

void TabOpening::EnrichTabMetas(std::vector<TabMeta>& metas) const {
  for (TabMeta& m : metas) EnrichTabMeta(m);
}

std::vector<TabMeta> TabOpening::ListTabsLocked(const std::vector<std::string>& ids) const {
  std::vector<TabMeta> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(TabMetaLocked(*registry_.tabs().at(id), id == registry_.active_id()));
  return out;
}

std::vector<TabMeta> TabOpening::ListTabs() {
  std::vector<TabMeta> out;
  std::vector<std::shared_ptr<TabEventSink>> sinks;
  // The sinks of the listed tabs, in the listing's order; taken under the lock.
  const auto sinksOf = [this](const std::vector<TabMeta>& metas) {
    std::vector<std::shared_ptr<TabEventSink>> found;
    for (const TabMeta& m : metas) found.push_back(registry_.tabs().at(m.id)->sink);
    return found;
  };
  bool repair = false;
  {
    auto lock = registry_.LockForReading();
    auto [ids, changed] = registry_.OrderedTabIDsSnapshotLocked();
    repair = changed;
    if (!repair) {
      out = ListTabsLocked(ids);
      sinks = sinksOf(out);
    }
  }
  if (repair) {
    // The order is repaired in memory only; the next save of the tabs file keeps it.
    auto lock = registry_.LockForWriting();
    registry_.SetOrderLocked(registry_.OrderedTabIDsSnapshotLocked().first);
    out = ListTabsLocked(registry_.order());
    sinks = sinksOf(out);
  }
  // A notice held on a tab whose page events flow goes again on that flow, not in the
  // listing: its first sending may still be on its way behind the events before it
  // (the answer a reminder follows), and the listing, answered on another path, would
  // show it ahead of them. On the flow it comes after them; the page says it once.
  // A tab with no flow to the page yet (one being built) still lists what it holds.
  for (size_t i = 0; i < out.size(); ++i)
    if (!out[i].notices.empty() && sinks[i] && sinks[i]->ResendHeldNotices(out[i].notices)) out[i].notices.clear();
  EnrichTabMetas(out);
  return out;
}

NewTabSessionState TabOpening::DefaultNewTabSessionState() {
  NewTabSessionState s;
  std::tie(s.model, s.tool_approval_mode) = options_.restore().DesktopNewSessionDefaults();
  s.mode = TabModeFromAxes(false, s.tool_approval_mode == "yolo");
  TabSessionProfile profile = NormalizedTabSessionProfile(false, "");
  s.student_mode = profile.student;
  s.skill_profile = profile.profile;
  return s;
}

NewTabSessionState TabOpening::CaptureNewTabSessionState() {
  NewTabSessionState s = DefaultNewTabSessionState();
  for (;;) {
    std::shared_ptr<WorkspaceTab> tab = registry_.ActiveTab();
    if (!tab) return s;
    // The controller lock comes before the App lock, as everywhere.
    std::shared_lock ctrl_hold(tab->controller_mu);
    auto lock = registry_.LockForReading();
    if (tab->removed || registry_.TabByIDLocked("") != tab) continue;
    s.effort = tab->settings.effort;
    s.token_mode = NormalizeTokenMode(tab->settings.token_mode);
    s.disabled_mcp_servers = CloneServerViewMap(tab->settings.disabled_mcp_servers);
    s.mcp_order = tab->settings.mcp_order;
    return s;
  }
}

std::shared_ptr<WorkspaceTab> TabOpening::NewWorkspaceTabFromSessionState(
    std::string_view id, std::string_view scope, std::string_view root, std::string_view topic_id,
    std::string_view topic_title, std::string_view session_path, const NewTabSessionState& s) {
  bool given = s.student_mode || !strings::TrimSpace(s.skill_profile).empty();
  TabSessionProfile profile =
      given ? TabSessionProfile{s.student_mode, s.skill_profile} : NormalizedTabSessionProfile(false, "");
  TabSessionState state{s.token_mode, s.mode, s.tool_approval_mode, "", profile.student, profile.profile};
  // Settings already stored with the session are the session's own and win.
  LoadedTabSessionState stored = LoadTabSessionState(session_path, profile.student, profile.profile);
  if (stored.found) state = stored.state;
  auto tab = options_.restore().CreateTabEntryWithID(scope, root, topic_id, id);
  tab->place.topic_title = std::string(topic_title);
  tab->session_path = std::string(session_path);
  tab->settings.model = s.model;
  tab->settings.effort = s.effort;
  tab->settings.disabled_mcp_servers = CloneServerViewMap(s.disabled_mcp_servers);
  tab->settings.mcp_order = s.mcp_order;
  ApplyTabSessionState(tab.get(), state);
  return tab;
}

}  // namespace kestrune::desktop
