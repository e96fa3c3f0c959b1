// The page's methods for the one-at-a-time settings: the model and agent defaults,
// the execution-safety settings and the general settings.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

#include <vector>

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::IntArg;
using methods::StringArg;

namespace {

void bindSetterText(shell::Methods& m, const std::string& name, std::function<Error(std::string_view)> fn) {
  m[name] = [fn = std::move(fn)](const Context&, const Json& args) -> Result<Json> {
    std::string text = TRY(StringArg(args, 0));
    return Done(fn(text));
  };
}

void bindSetterFlag(shell::Methods& m, const std::string& name, std::function<Error(bool)> fn) {
  m[name] = [fn = std::move(fn)](const Context&, const Json& args) -> Result<Json> {
    bool on = TRY(BoolArg(args, 0));
    return Done(fn(on));
  };
}

Result<std::vector<std::string>> SetterTextListArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_array())
    return Fail(Errorf("argument %d must be a list of texts", int(i + 1)));
  std::vector<std::string> out;
  for (const Json& item : args[i]) {
    if (!item.is_string()) return Fail(Errorf("argument %d must be a list of texts", int(i + 1)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<double> SetterNumberArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_number())
    return Fail(Errorf("argument %d must be a number", int(i + 1)));
  return args[i].get<double>();
}

}  // namespace

void App::BindSetterMethods(shell::Methods& m) {
  bindSetterText(m, "SetDefaultModel", [this](std::string_view v) { return SetDefaultModel(v); });
  bindSetterText(m, "SetPlannerModel", [this](std::string_view v) { return SetPlannerModel(v); });
  bindSetterText(m, "SetSubagentModel", [this](std::string_view v) { return SetSubagentModel(v); });
  bindSetterText(m, "SetSubagentEffort", [this](std::string_view v) { return SetSubagentEffort(v); });
  bindSetterText(m, "SetAutoPlan", [this](std::string_view v) { return SetAutoPlan(v); });
  bindSetterText(m, "SetDefaultToolApprovalMode", [this](std::string_view v) { return SetDefaultToolApprovalMode(v); });
  bindSetterText(m, "SetCloseBehavior", [this](std::string_view v) { return SetCloseBehavior(v); });
  bindSetterText(m, "SetDisplayMode", [this](std::string_view v) { return SetDisplayMode(v); });
  bindSetterText(m, "SetStatusBarStyle", [this](std::string_view v) { return SetStatusBarStyle(v); });
  bindSetterText(m, "SetDesktopLanguage", [this](std::string_view v) { return SetDesktopLanguage(v); });
  bindSetterText(m, "SetTrayLocale", [this](std::string_view v) {
    SetTrayLocale(v);
    return Error();
  });
  bindSetterText(m, "SetDesktopLayoutStyle", [this](std::string_view v) { return SetDesktopLayoutStyle(v); });
  bindSetterText(m, "SetReasoningLanguage", [this](std::string_view v) { return SetReasoningLanguage(v); });
  bindSetterFlag(m, "SetDesktopCheckUpdates", [this](bool on) { return SetDesktopCheckUpdates(on); });
  bindSetterFlag(m, "SetExpandThinking", [this](bool on) { return SetExpandThinking(on); });
  bindSetterFlag(m, "SetColdResumePrune", [this](bool on) { return SetColdResumePrune(on); });
  bindSetterFlag(m, "SetMemoryCompilerEnabled", [this](bool on) { return SetMemoryCompilerEnabled(on); });
  m["SetStatusBarItems"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::vector<std::string> items = TRY(SetterTextListArg(args, 0));
    return Done(SetStatusBarItems(items));
  };
  m["SetDesktopAppearance"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string theme = TRY(StringArg(args, 0));
    std::string style = TRY(StringArg(args, 1));
    return Done(SetDesktopAppearance(theme, style));
  };
  m["SetAgentParams"] = [this](const Context&, const Json& args) -> Result<Json> {
    double temperature = TRY(SetterNumberArg(args, 0));
    int64_t max_steps = TRY(IntArg(args, 1));
    int64_t planner_max_steps = TRY(IntArg(args, 2));
    std::string prompt = TRY(StringArg(args, 3));
    return Done(SetAgentParams(temperature, max_steps, planner_max_steps, prompt));
  };
  bindSetterText(m, "SetPermissionMode", [this](std::string_view v) { return SetPermissionMode(v); });
  m["AddPermissionRule"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string list = TRY(StringArg(args, 0));
    std::string rule = TRY(StringArg(args, 1));
    return Done(AddPermissionRule(list, rule));
  };
  m["RemovePermissionRule"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string list = TRY(StringArg(args, 0));
    std::string rule = TRY(StringArg(args, 1));
    return Done(RemovePermissionRule(list, rule));
  };
  m["ReloadSettings"] = [this](const Context&, const Json&) -> Result<Json> { return Done(ReloadSettings()); };
  m["SetSandbox"] = [this](const Context&, const Json& args) -> Result<Json> {
    SandboxSettings sandbox;
    sandbox.bash = TRY(StringArg(args, 0));
    sandbox.network = TRY(BoolArg(args, 1));
    sandbox.workspace_root = TRY(StringArg(args, 2));
    sandbox.allow_write = TRY(SetterTextListArg(args, 3));
    sandbox.shell = TRY(StringArg(args, 4));
    return Done(SetSandbox(sandbox));
  };
  m["SetNetwork"] = [this](const Context&, const Json& args) -> Result<Json> {
    config::NetworkConfig network;
    network.proxy_mode = TRY(StringArg(args, 0));
    network.proxy_url = TRY(StringArg(args, 1));
    network.no_proxy = TRY(StringArg(args, 2));
    network.proxy.type = TRY(StringArg(args, 3));
    network.proxy.server = TRY(StringArg(args, 4));
    network.proxy.port = TRY(IntArg(args, 5));
    network.proxy.username = TRY(StringArg(args, 6));
    network.proxy.password = TRY(StringArg(args, 7));
    return Done(SetNetwork(network));
  };
  m["ClearNetworkPassword"] = [this](const Context&, const Json&) -> Result<Json> { return Done(ClearNetworkPassword()); };
  m["SetMaxSubagentDepth"] = [this](const Context&, const Json& args) -> Result<Json> {
    int64_t depth = TRY(IntArg(args, 0));
    return Done(SetMaxSubagentDepth(depth));
  };
  BindBotSetterMethods(m);
  BindBotConnectionMethods(m);
}

void App::BindBotSetterMethods(shell::Methods& m) {
  m["SetBotSettings"] = [this](const Context&, const Json& args) -> Result<Json> {
    // Never read: the answer is the same whatever the page sends.
    return Done(SetBotSettings(args.is_array() && !args.empty() ? args[0] : Json()));
  };
  m["SetBotConnectionToolApprovalMode"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string id = TRY(StringArg(args, 0));
    std::string mode = TRY(StringArg(args, 1));
    return Done(SetBotConnectionToolApprovalMode(id, mode));
  };
  m["SetBotSecret"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string name = TRY(StringArg(args, 0));
    std::string value = TRY(StringArg(args, 1));
    return Done(SetBotSecret(name, value));
  };
  bindSetterText(m, "ClearBotSecret", [this](std::string_view v) { return ClearBotSecret(v); });
  m["BotRuntimeStatus"] = [this](const Context&, const Json&) -> Result<Json> {
    return Json(TRY(BotRuntimeStatus()));
  };
}

}  // namespace kestrune::desktop
