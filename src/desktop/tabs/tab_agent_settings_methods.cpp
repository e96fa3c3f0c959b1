// The page's methods for a tab's goal, tool approval, model, effort, token mode and
// student mode. Each ...ForTab method takes the tab id first; its short form means
// the active tab.
#include <string>
#include <string_view>

#include "base/json.h"
#include "desktop/core/page_bind.h"
#include "desktop/tabs/tab_agent_settings.h"
#include "desktop/tabs/tab_settings.h"
#include "event/event.h"

namespace kestrune::desktop {

namespace {

// A method of a tab that takes one text, bound twice: (id, text) under its ForTab
// name, (text) for the active tab under its short one.
template <page::RowName kActive, page::RowName kForTab, class Fn>
void bindTabText(shell::Methods& m, Fn fn) {
  page::Bind<kActive>(m, [fn](std::string text) { return fn("", text); });
  page::Bind<kForTab>(m, [fn](std::string id, std::string text) { return fn(id, text); });
}

// A query of a tab, bound twice: (id) under its ForTab name, () for the active tab.
template <page::RowName kActive, page::RowName kForTab, class Fn>
void bindTabQuery(shell::Methods& m, Fn fn) {
  page::Bind<kActive>(m, [fn] { return fn(""); });
  page::Bind<kForTab>(m, [fn](std::string id) { return fn(id); });
}

}  // namespace

void TabAgentSettings::AddMethods(shell::Methods& m) {
  bindTabText<"SetGoal", "SetGoalForTab">(
      m, [this](std::string_view id, std::string_view goal) { return SetGoalForTab(id, goal); });
  bindTabQuery<"ClearGoal", "ClearGoalForTab">(m,
                                               [this](std::string_view id) { return SetGoalForTab(id, ""); });
  bindTabText<"SetToolApprovalMode", "SetToolApprovalModeForTab">(
      m, [this](std::string_view id, std::string_view mode) { return SetToolApprovalModeForTab(id, mode); });
  // Both switch the active tab between approving every tool and asking.
  page::Bind<"SetAutoApproveTools">(
      m, [this](bool on) { return SetToolApprovalModeForTab("", on ? "yolo" : "ask"); });
  page::Bind<"SetBypass">(m, [this](bool on) { return SetToolApprovalModeForTab("", on ? "yolo" : "ask"); });
  bindTabQuery<"Models", "ModelsForTab">(m, [this](std::string_view id) {
    Json list = Json::array();
    for (const ModelInfo& info : ModelsForTab(id)) list.push_back(ToJson(info));
    return list;
  });
  bindTabQuery<"Effort", "EffortForTab">(m, [this](std::string_view id) { return ToJson(EffortForTab(id)); });
  bindTabText<"SetModel", "SetModelForTab">(
      m, [this](std::string_view id, std::string_view ref) { return SetModelForTab(id, ref); });
  bindTabText<"SetEffort", "SetEffortForTab">(
      m, [this](std::string_view id, std::string_view level) { return SetEffortForTab(id, level); });
  bindTabText<"SetTokenMode", "SetTokenModeForTab">(
      m, [this](std::string_view id, std::string_view mode) { return SetTokenModeForTab(id, mode); });
  page::Bind<"SetStudentMode">(m, [this](bool on) { return SetStudentMode(on); });
  page::Bind<"SetStudentModeForTab">(
      m, [this](std::string id, bool on) { return SetStudentModeForTab(id, on); });
}

}  // namespace kestrune::desktop
