// The extensions pages' methods as the page calls them: skills, hooks, plugin
// packages, the composer's command list and argument completion, and the combined
// capabilities view.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::BoolArg;
using methods::Done;
using methods::StringArg;

namespace {

Result<std::vector<HookConfigView>> HookRowsArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !(args[i].is_array() || args[i].is_null()))
    return Fail(Errorf("argument %d must be a list of hooks", int(i + 1)));
  std::vector<HookConfigView> rows;
  if (args[i].is_null()) return rows;
  for (const Json& r : args[i]) {
    HookConfigView v;
    TRY(FromJson(r, &v));
    rows.push_back(std::move(v));
  }
  return rows;
}

Result<PluginInstallOptions> PluginOptionsArg(const Json& args, size_t i) {
  PluginInstallOptions o;
  if (args.is_array() && args.size() > i) TRY(FromJson(args[i], &o));
  return o;
}

// An optional text argument: absent or null is "".
Result<std::string> OptionalStringArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || args[i].is_null()) return std::string();
  return StringArg(args, i);
}

Result<Json> TextOrError(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

}  // namespace

void App::BindExtensionMethods(shell::Methods& m) {
  m["SkillsSettings"] = [this](const Context&, const Json&) -> Result<Json> { return SkillsSettings(); };
  m["AddSkillPath"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(AddSkillPath(TRY(StringArg(a, 0))));
  };
  m["RemoveSkillPath"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(RemoveSkillPath(TRY(StringArg(a, 0))));
  };
  m["SetSkillEnabled"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string name = TRY(StringArg(a, 0));
    return Done(SetSkillEnabled(name, TRY(BoolArg(a, 1))));
  };
  m["RefreshSkills"] = [this](const Context&, const Json&) -> Result<Json> { return Done(RefreshSkills()); };
  m["ReloadCommands"] = [this](const Context&, const Json&) -> Result<Json> {
    return Done(ReloadCommands());
  };
  m["PickSkillFolder"] = [this](const Context&, const Json&) -> Result<Json> {
    return TextOrError(PickSkillFolder());
  };
  m["PickPluginFolder"] = [this](const Context&, const Json&) -> Result<Json> {
    return TextOrError(PickPluginFolder());
  };
  m["HooksSettings"] = [this](const Context&, const Json& a) -> Result<Json> {
    return HooksSettings(TRY(OptionalStringArg(a, 0)));
  };
  m["SaveHooksSettings"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string scope = TRY(StringArg(a, 0));
    return Done(SaveHooksSettings(scope, TRY(HookRowsArg(a, 1))));
  };
  m["SaveHooksSettingsForRoot"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string scope = TRY(StringArg(a, 0));
    std::string root = TRY(StringArg(a, 1));
    return Done(SaveHooksSettingsForRoot(scope, root, TRY(HookRowsArg(a, 2))));
  };
  m["TrustProjectHooks"] = [this](const Context&, const Json&) -> Result<Json> {
    return Done(TrustProjectHooks());
  };
  m["TrustProjectHooksForRoot"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(TrustProjectHooksForRoot(TRY(StringArg(a, 0))));
  };
  m["Plugins"] = [this](const Context&, const Json&) -> Result<Json> { return Plugins(); };
  m["PlanPluginInstall"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string source = TRY(StringArg(a, 0));
    return TextOrError(PlanPluginInstall(source, TRY(PluginOptionsArg(a, 1))));
  };
  m["InstallPlugin"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string source = TRY(StringArg(a, 0));
    return TextOrError(InstallPlugin(source, TRY(PluginOptionsArg(a, 1))));
  };
  m["RemovePlugin"] = [this](const Context&, const Json& a) -> Result<Json> {
    return Done(RemovePlugin(TRY(StringArg(a, 0))));
  };
  m["SetPluginEnabled"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string name = TRY(StringArg(a, 0));
    return Done(SetPluginEnabled(name, TRY(BoolArg(a, 1))));
  };
  m["UpdatePlugin"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string name = TRY(StringArg(a, 0));
    return TextOrError(UpdatePlugin(name, TRY(OptionalStringArg(a, 1))));
  };
  m["PluginDoctor"] = [this](const Context&, const Json& a) -> Result<Json> {
    return PluginDoctor(TRY(StringArg(a, 0)));
  };
  m["Commands"] = [this](const Context&, const Json&) -> Result<Json> { return Commands(); };
  m["SlashArgs"] = [this](const Context&, const Json& a) -> Result<Json> {
    return SlashArgs(TRY(StringArg(a, 0)));
  };
  m["Capabilities"] = [this](const Context&, const Json&) -> Result<Json> { return Capabilities(); };
}

}  // namespace kestrune::desktop
