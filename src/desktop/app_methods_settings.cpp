// The page's methods for a tab's goal, tool approval, model, effort and token mode.
// Each ...ForTab method takes the tab id first; its short form means the active tab.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::StringArg;

namespace {

// A method of a tab that takes one text: (id, text) for the ForTab form, (text) for
// the short one.
using TabTextFn = std::function<Error(std::string_view tab_id, std::string_view text)>;

void bindTabText(shell::Methods& m, const std::string& name, TabTextFn fn) {
  m[name] = [fn](const Context&, const Json& args) -> Result<Json> {
    std::string text = TRY(StringArg(args, 0));
    return Done(fn("", text));
  };
  m[name + "ForTab"] = [fn](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    std::string text = TRY(StringArg(args, 1));
    return Done(fn(id, text));
  };
}

// A query of a tab: (id) for the ForTab form, () for the short one.
void bindTabQuery(shell::Methods& m, const std::string& name,
                  std::function<Result<Json>(std::string_view)> fn) {
  m[name] = [fn](const Context&, const Json&) -> Result<Json> { return fn(""); };
  m[name + "ForTab"] = [fn](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    return fn(id);
  };
}

}  // namespace

void App::BindSettingsMethods(shell::Methods& m) {
  bindTabText(m, "SetGoal",
              [this](std::string_view id, std::string_view goal) { return SetGoalForTab(id, goal); });
  bindTabQuery(m, "ClearGoal", [this](std::string_view id) { return Done(SetGoalForTab(id, "")); });
  bindTabText(m, "SetToolApprovalMode", [this](std::string_view id, std::string_view mode) {
    return SetToolApprovalModeForTab(id, mode);
  });
  auto approve_all = [this](const Context&, const Json& args) -> Result<Json> {
    bool on = TRY(BoolArg(args, 0));
    return Done(SetToolApprovalModeForTab("", on ? "yolo" : "ask"));
  };
  m["SetAutoApproveTools"] = approve_all;
  m["SetBypass"] = approve_all;
  bindTabQuery(m, "Models", [this](std::string_view id) {
    Json list = Json::array();
    for (const ModelInfo& info : ModelsForTab(id)) list.push_back(ToJson(info));
    return list;
  });
  bindTabQuery(m, "Effort", [this](std::string_view id) { return ToJson(EffortForTab(id)); });
  bindTabText(m, "SetModel",
              [this](std::string_view id, std::string_view ref) { return SetModelForTab(id, ref); });
  bindTabText(m, "SetEffort",
              [this](std::string_view id, std::string_view level) { return SetEffortForTab(id, level); });
  bindTabText(m, "SetTokenMode",
              [this](std::string_view id, std::string_view mode) { return SetTokenModeForTab(id, mode); });
  m["Settings"] = [this](const Context&, const Json&) -> Result<Json> { return Settings(); };
  m["DesktopStartupSettings"] = [this](const Context&, const Json&) -> Result<Json> {
    return DesktopStartupSettings();
  };
}

}  // namespace kestrune::desktop
