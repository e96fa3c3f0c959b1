// A tab's session settings: the words its mode, tool approval, token mode and skill
// profile take, how the current value is read from the controller or the tab, the
// forms written into the session's branch meta, and how a tab takes them back from
// that meta. Defaults (normal mode, approval "ask", full token mode, no goal,
// standard profile) are never written, so a meta says only what differs.
#pragma once

#include <string>
#include <string_view>


namespace kestrune::agent {
struct BranchMeta;
}

namespace kestrune::desktop {

struct WorkspaceTab;
class App;

// Mode words: "plan", "yolo", "plan-yolo" ("yolo-plan" too), anything else "normal".
std::string NormalizeTabMode(std::string_view mode);
bool TabModeHasPlan(std::string_view mode);
bool TabModeHasAutoApproveTools(std::string_view mode);
std::string TabModeFromAxes(bool plan, bool auto_approve);
// "auto"; "yolo" for full, yolo, bypass and full-access; anything else "ask".
std::string NormalizeToolApprovalMode(std::string_view mode);
// "economy" for its aliases (eco, low, lite, save, saving, minimal), else "full".
std::string NormalizeTokenMode(std::string_view mode);
// "student" in any case, else "standard".
std::string NormalizeSkillProfile(std::string_view profile);
std::string SkillProfileForStudentMode(bool student);

struct TabSessionProfile {
  bool student = false;
  std::string profile = "standard";
  bool operator==(const TabSessionProfile&) const = default;
};
// Student mode on wins; otherwise the profile word decides the flag.
TabSessionProfile NormalizedTabSessionProfile(bool student, std::string_view profile);

struct TabSessionState {
  std::string token_mode = "full";
  std::string mode = "normal";
  std::string tool_approval_mode = "ask";
  std::string goal;
  bool student_mode = false;
  std::string skill_profile = "standard";
  bool operator==(const TabSessionState&) const = default;
};

// The goal state file beside a session: ".jsonl" replaced by ".goal-state.json".
std::string GoalStatePath(std::string_view session_path);
// The goal when the session's goal state says it still runs (or cannot be read);
// empty for a stopped, blocked or completed goal.
std::string RunningTabSessionGoal(std::string_view session_path, std::string_view goal);
TabSessionState TabSessionStateFromMeta(std::string_view session_path, const agent::BranchMeta& meta);
struct LoadedTabSessionState {
  TabSessionState state;
  bool found = false;
};
LoadedTabSessionState LoadTabSessionState(std::string_view session_path, bool student,
                                          std::string_view profile);

// Stores the settings on a tab that has no controller yet; the approval word decides
// whether the mode auto-approves.
void ApplyTabSessionState(WorkspaceTab* tab, const TabSessionState& state);

// Current values: the controller's when the tab has one, else the tab's own.
std::string CurrentTabMode(const WorkspaceTab* tab);
std::string CurrentTabGoal(const WorkspaceTab* tab);
std::string CurrentTabGoalStatus(const WorkspaceTab* tab);
std::string CurrentTabCollaborationMode(const WorkspaceTab* tab);
std::string CurrentTabToolApprovalMode(const WorkspaceTab* tab);
std::string CurrentTabTokenMode(const WorkspaceTab* tab);
std::string CurrentTabSkillProfile(const WorkspaceTab* tab);

// What the meta and the tabs file hold: empty for a default.
std::string PersistedTabTokenMode(std::string_view token_mode);
std::string PersistedTabMode(std::string_view mode);
std::string PersistedToolApprovalMode(std::string_view mode);
std::string PersistedTabGoal(const WorkspaceTab* tab);

}  // namespace kestrune::desktop
