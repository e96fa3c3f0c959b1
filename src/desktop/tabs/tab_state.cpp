#include "desktop/tabs/tab_state.h"

#include "agent/store/branch_meta.h"
#include "base/json.h"
#include "base/strings.h"
#include "boot/economy.h"
#include "desktop/tabs/tab.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::desktop {

namespace {

std::string Lower(std::string_view s) {
  std::string out(strings::TrimSpace(s));
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The stored approval, raised to "yolo" when the mode itself auto-approves, so a
// meta written before the approval had its own key keeps its meaning.
std::string ApprovalForMode(std::string_view approval, std::string_view normalised_mode) {
  std::string a = NormalizeToolApprovalMode(approval);
  if (a == "ask" && TabModeHasAutoApproveTools(normalised_mode)) return "yolo";
  return a;
}

}  // namespace

std::string NormalizeTabMode(std::string_view mode) {
  if (mode == "plan" || mode == "yolo" || mode == "plan-yolo") return std::string(mode);
  if (mode == "yolo-plan") return "plan-yolo";
  return "normal";
}

bool TabModeHasPlan(std::string_view mode) {
  std::string m = NormalizeTabMode(mode);
  return m == "plan" || m == "plan-yolo";
}

bool TabModeHasAutoApproveTools(std::string_view mode) {
  std::string m = NormalizeTabMode(mode);
  return m == "yolo" || m == "plan-yolo";
}

std::string TabModeFromAxes(bool plan, bool auto_approve) {
  if (plan && auto_approve) return "plan-yolo";
  if (plan) return "plan";
  return auto_approve ? "yolo" : "normal";
}

std::string NormalizeToolApprovalMode(std::string_view mode) {
  std::string m = Lower(mode);
  if (m == "auto") return "auto";
  if (m == "full" || m == "yolo" || m == "bypass" || m == "full-access") return "yolo";
  return "ask";
}

std::string NormalizeTokenMode(std::string_view mode) {
  return boot::NormalizeTokenMode(mode);
}

std::string NormalizeSkillProfile(std::string_view profile) {
  return Lower(profile) == "student" ? "student" : "standard";
}

std::string SkillProfileForStudentMode(bool student) {
  return student ? "student" : "standard";
}

TabSessionProfile NormalizedTabSessionProfile(bool student, std::string_view profile) {
  if (student) return {true, "student"};
  std::string p = NormalizeSkillProfile(profile);
  return {p == "student", p};
}

std::string GoalStatePath(std::string_view session_path) {
  std::string p(session_path);
  if (strings::HasSuffix(p, ".jsonl")) p.resize(p.size() - 6);
  return p + ".goal-state.json";
}

std::string RunningTabSessionGoal(std::string_view session_path, std::string_view goal) {
  std::string g(strings::TrimSpace(goal));
  if (g.empty()) return "";
  auto bytes = pathaudit::ReadFile(GoalStatePath(session_path));
  if (!bytes) return g;
  auto doc = ParseJson(*bytes);
  if (!doc || !doc->is_object()) return g;
  std::string status, stored;
  if (GetString(*doc, "status", &status) || GetString(*doc, "goal", &stored)) return g;
  if (status != "running") return "";
  std::string trimmed(strings::TrimSpace(stored));
  return trimmed.empty() ? g : trimmed;
}

TabSessionState TabSessionStateFromMeta(std::string_view session_path, const agent::BranchMeta& meta) {
  TabSessionState s;
  s.token_mode = NormalizeTokenMode(meta.token_mode);
  s.mode = NormalizeTabMode(meta.mode);
  s.tool_approval_mode = ApprovalForMode(meta.tool_approval_mode, s.mode);
  s.goal = RunningTabSessionGoal(session_path, meta.goal);
  TabSessionProfile p = NormalizedTabSessionProfile(meta.student_mode, meta.skill_profile);
  s.student_mode = p.student;
  s.skill_profile = p.profile;
  return s;
}

LoadedTabSessionState LoadTabSessionState(std::string_view session_path, bool student,
                                          std::string_view profile) {
  auto loaded = agent::LoadBranchMeta(session_path);
  if (!loaded || !loaded->found) {
    LoadedTabSessionState out;
    TabSessionProfile p = NormalizedTabSessionProfile(student, profile);
    out.state.student_mode = p.student;
    out.state.skill_profile = p.profile;
    return out;
  }
  return {TabSessionStateFromMeta(session_path, loaded->meta), true};
}

void ApplyTabSessionState(WorkspaceTab* tab, const TabSessionState& state) {
  if (tab == nullptr) return;
  tab->settings.token_mode = NormalizeTokenMode(state.token_mode);
  std::string mode = NormalizeTabMode(state.mode);
  tab->settings.tool_approval_mode = ApprovalForMode(state.tool_approval_mode, mode);
  tab->settings.mode = TabModeFromAxes(TabModeHasPlan(mode), tab->settings.tool_approval_mode == "yolo");
  tab->settings.goal = std::string(strings::TrimSpace(state.goal));
  TabSessionProfile p = NormalizedTabSessionProfile(state.student_mode, state.skill_profile);
  tab->settings.student_mode = p.student;
  tab->settings.skill_profile = p.profile;
}

std::string CurrentTabMode(const WorkspaceTab* tab) {
  if (tab == nullptr) return "normal";
  if (tab->ctrl) return TabModeFromAxes(tab->ctrl->ModesGroup().PlanMode(), tab->ctrl->ApprovalsGroup().AutoApproveTools());
  return NormalizeTabMode(tab->settings.mode);
}

std::string CurrentTabGoal(const WorkspaceTab* tab) {
  if (tab == nullptr) return "";
  if (tab->ctrl) return tab->ctrl->GoalsGroup().Goal();
  return std::string(strings::TrimSpace(tab->settings.goal));
}

std::string CurrentTabGoalStatus(const WorkspaceTab* tab) {
  if (tab == nullptr) return "stopped";
  if (tab->ctrl) return tab->ctrl->GoalsGroup().GoalStatus();
  return strings::TrimSpace(tab->settings.goal).empty() ? "stopped" : "running";
}

std::string CurrentTabCollaborationMode(const WorkspaceTab* tab) {
  if (TabModeHasPlan(CurrentTabMode(tab))) return "plan";
  if (!strings::TrimSpace(CurrentTabGoal(tab)).empty() && CurrentTabGoalStatus(tab) == "running")
    return "goal";
  return "normal";
}

std::string CurrentTabToolApprovalMode(const WorkspaceTab* tab) {
  if (tab == nullptr) return "ask";
  if (tab->ctrl) return tab->ctrl->ApprovalsGroup().ToolApprovalMode();
  return NormalizeToolApprovalMode(tab->settings.tool_approval_mode);
}

std::string CurrentTabTokenMode(const WorkspaceTab* tab) {
  return NormalizeTokenMode(tab == nullptr ? "" : tab->settings.token_mode);
}

std::string CurrentTabSkillProfile(const WorkspaceTab* tab) {
  return SkillProfileForStudentMode(tab != nullptr && tab->settings.student_mode);
}

std::string PersistedTabTokenMode(std::string_view token_mode) {
  return NormalizeTokenMode(token_mode) == "economy" ? "economy" : "";
}

std::string PersistedTabMode(std::string_view mode) {
  std::string m = NormalizeTabMode(mode);
  return m == "normal" ? "" : m;
}

std::string PersistedToolApprovalMode(std::string_view mode) {
  std::string m = NormalizeToolApprovalMode(mode);
  return m == "ask" ? "" : m;
}

std::string PersistedTabGoal(const WorkspaceTab* tab) {
  std::string goal(strings::TrimSpace(CurrentTabGoal(tab)));
  if (goal.empty() || CurrentTabGoalStatus(tab) != "running") return "";
  return goal;
}

}  // namespace kestrune::desktop
