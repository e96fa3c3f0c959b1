// The front end's record of one tab (TabMeta) and the settings a new tab starts
// with (NewTabSessionState): the defaults, what a tab opened beside an active one
// inherits from it, and how a tab record is made from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/tabs/live_turn.h"
#include "desktop/tabs/mcp_server_view.h"
#include "desktop/tabs/tab_notices.h"

namespace kestrune::desktop {

// The short form of a tab's research task, shown in its tab and status records.
struct AutoResearchCompactView {
  std::string task_id, status;
  int64_t iteration = 0;
  bool pivot_required = false;
  int64_t stale_count = 0;
};
void to_json(Json& j, const AutoResearchCompactView& v);

struct TabMeta {
  std::string id, session_id, binding_id, scope, workspace_root, workspace_name, workspace_path, git_branch;
  std::string topic_id, topic_title, session_path;
  bool read_only = false;
  std::string project_color, label;
  bool ready = false, running = false, pending_prompt = false;
  int64_t background_jobs = 0;
  bool cancel_requested = false, cancellable = false;
  std::string submission_id;
  uint64_t run_generation = 0;
  int64_t turn_started_at = 0;
  std::string mode, collaboration_mode, tool_approval_mode, token_mode;
  bool student_mode = false;
  std::string skill_profile, goal, goal_status;
  std::optional<AutoResearchCompactView> auto_research;
  bool recovered = false;
  std::string recovery_reason, recovery_digest, recovery_parent_id, startup_err;
  // The session's last save failed and none succeeded since (TabAutosave::Unsaved),
  // and the folder to free for the next one to succeed, when freeing one mends it.
  bool unsaved = false;
  std::string unsaved_folder;
  // A project tab whose folder is no longer on disk (ProjectFolderGone).
  bool workspace_gone = false;
  // What the tab said while it was built and the page has not shown yet.
  std::vector<HeldTabNotice> notices;
  // The running turn as the page was sent it so far, and the number of the last event
  // the listing covers; none for a tab without an event flow yet.
  std::optional<LiveTurnView> live_turn;
  bool active = false;
  std::string cwd;
};

// The page's keys in their fixed order; empty optional keys are left out.
Json ToJson(const TabMeta& meta);
Json ToJson(const std::vector<TabMeta>& metas);

struct NewTabSessionState {
  std::string model;
  std::optional<std::string> effort;
  std::string token_mode = "full";
  std::string mode = "normal";
  std::string tool_approval_mode = "ask";
  bool student_mode = false;
  std::string skill_profile = "standard";
  std::map<std::string, McpServerView> disabled_mcp_servers;
  std::vector<std::string> mcp_order;
};

}  // namespace kestrune::desktop
