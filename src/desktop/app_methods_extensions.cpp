// The extensions pages' methods as the page calls them: skills, hooks, plugin
// packages, the composer's command list and argument completion, and the combined
// capabilities view.
#include "desktop/app.h"
#include "desktop/app_method_args.h"
#include "desktop/page_bind.h"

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

Result<Json> TextOrError(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

}  // namespace

void App::BindExtensionMethods(shell::Methods& m) {
  page::Bind<"SkillsSettings">(m, [this]() -> Result<Json> { return SkillsSettings(); });
  page::Bind<"AddSkillPath">(m, [this](std::string path) { return AddSkillPath(path); });
  page::Bind<"RemoveSkillPath">(m, [this](std::string path) { return RemoveSkillPath(path); });
  page::Bind<"SetSkillEnabled">(
      m, [this](std::string name, bool enabled) { return SetSkillEnabled(name, enabled); });
  page::Bind<"RefreshSkills">(m, [this]() { return RefreshSkills(); });
  page::Bind<"ReloadCommands">(m, [this]() { return ReloadCommands(); });
  page::Bind<"PickSkillFolder">(m, [this]() -> Result<Json> { return TextOrError(PickSkillFolder()); });
  page::Bind<"PickPluginFolder">(m, [this]() -> Result<Json> { return TextOrError(PickPluginFolder()); });
  page::Bind<"HooksSettings">(m, [this](std::string scope) -> Result<Json> { return HooksSettings(scope); });
  m["SaveHooksSettings"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string scope = TRY(StringArg(a, 0));
    return Done(SaveHooksSettings(scope, TRY(HookRowsArg(a, 1))));
  };
  m["SaveHooksSettingsForRoot"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string scope = TRY(StringArg(a, 0));
    std::string root = TRY(StringArg(a, 1));
    return Done(SaveHooksSettingsForRoot(scope, root, TRY(HookRowsArg(a, 2))));
  };
  page::Bind<"TrustProjectHooks">(m, [this]() { return TrustProjectHooks(); });
  page::Bind<"TrustProjectHooksForRoot">(
      m, [this](std::string project_root) { return TrustProjectHooksForRoot(project_root); });
  page::Bind<"Plugins">(m, [this]() -> Result<Json> { return Plugins(); });
  m["PlanPluginInstall"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string source = TRY(StringArg(a, 0));
    return TextOrError(PlanPluginInstall(source, TRY(PluginOptionsArg(a, 1))));
  };
  m["InstallPlugin"] = [this](const Context&, const Json& a) -> Result<Json> {
    std::string source = TRY(StringArg(a, 0));
    return TextOrError(InstallPlugin(source, TRY(PluginOptionsArg(a, 1))));
  };
  page::Bind<"RemovePlugin">(m, [this](std::string name) { return RemovePlugin(name); });
  page::Bind<"SetPluginEnabled">(
      m, [this](std::string name, bool enabled) { return SetPluginEnabled(name, enabled); });
  page::Bind<"UpdatePlugin">(m, [this](std::string name, std::string plan_id) -> Result<Json> {
    return TextOrError(UpdatePlugin(name, plan_id));
  });
  page::Bind<"PluginDoctor">(m, [this](std::string name) -> Result<Json> { return PluginDoctor(name); });
  page::Bind<"Commands">(m, [this]() -> Result<Json> { return Commands(); });
  page::Bind<"SlashArgs">(m, [this](std::string line) -> Result<Json> { return SlashArgs(line); });
  page::Bind<"Capabilities">(m, [this]() -> Result<Json> { return Capabilities(); });
}

}  // namespace kestrune::desktop
