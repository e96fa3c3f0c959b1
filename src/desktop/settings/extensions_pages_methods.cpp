// The extensions pages' methods as the page calls them: skills, hooks, plugin
// packages, the composer's command list and argument completion, and the combined
// capabilities view.
#include "desktop/core/page_bind.h"
#include "desktop/settings/extensions_pages.h"
#include "desktop/settings/hooks_settings.h"
#include "desktop/settings/plugin_packages.h"
#include "event/event.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// The hook rows of argument n (from 1); null is none.
template <int n>
Error hookRowsArg(const Json* arg, std::vector<HookConfigView>* rows) {
  // A list that was left out is refused, unlike an explicit null, which passes and saves an empty
  // set of rows. The argument number n goes into the message, so the caller learns which argument
  // was wrong.
  if (arg == nullptr || !(arg->is_array() || arg->is_null()))
    return Error::New(
        i18n::SayF(i18n::text::kErrArgRecordFmt, n, i18n::Say(i18n::text::kPageRecordHookList)));
  if (arg->is_null()) return {};
  // Decoding stops at the first row that does not fit and returns that row's error. Rows before it
  // are already in the vector by then, so the vector is only meaningful when the result is ok.
  for (const Json& r : *arg) {
    HookConfigView v;
    TRY(FromJson(r, &v));
    rows->push_back(std::move(v));
  }
  return {};
}

// The position is a template argument because it is fixed for each bound method. It must match the
// place of the rows in that method's parameter list, or the error names the wrong argument.
template <int n>
using HookRowsArgOf = page::Judged<std::vector<HookConfigView>, hookRowsArg<n>>;

// Left out, the plan takes the options' defaults.
Error pluginOptionsArg(const Json* arg, PluginInstallOptions* out) {
  // A null pointer leaves the options as they were constructed. Anything that was sent, an
  // explicit null included, goes to FromJson and can be refused there.
  if (arg != nullptr) TRY(FromJson(*arg, out));
  return {};
}

using PluginInstallArg = page::Judged<PluginInstallOptions, pluginOptionsArg>;

// Carries a text result into the Json result the handlers return. An empty text is still a
// success, so a folder dialog the person cancelled reaches the page as "" and not as an error.
Result<Json> TextOrError(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

}  // namespace

// Each handler captures this, so the page object has to outlive the method table it fills here.
// The bound names are what the page calls, so renaming one breaks its callers even though the code
// still compiles.
void ExtensionsPages::AddMethods(shell::Methods& m) {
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
  // The rows are the second argument here and the third in the call that also takes a root, hence
  // the 2 and the 3.
  page::Bind<"SaveHooksSettings">(
      m, [this](std::string scope, HookRowsArgOf<2> rows) { return SaveHooksSettings(scope, rows.value); });
  page::Bind<"SaveHooksSettingsForRoot">(m,
                                         [this](std::string scope, std::string root, HookRowsArgOf<3> rows) {
                                           return SaveHooksSettingsForRoot(scope, root, rows.value);
                                         });
  page::Bind<"TrustProjectHooks">(m, [this]() { return TrustProjectHooks(); });
  page::Bind<"TrustProjectHooksForRoot">(
      m, [this](std::string project_root) { return TrustProjectHooksForRoot(project_root); });
  // The package methods go straight to plugins_, which the constructor creates and which calls
  // back to clear this page's skill roots cache.
  page::Bind<"Plugins">(m, [this]() -> Result<Json> { return plugins_->Plugins(); });
  page::Bind<"PlanPluginInstall">(m, [this](std::string source, PluginInstallArg options) -> Result<Json> {
    return TextOrError(plugins_->PlanPluginInstall(source, options.value));
  });
  page::Bind<"InstallPlugin">(m, [this](std::string source, PluginInstallArg options) -> Result<Json> {
    return TextOrError(plugins_->InstallPlugin(source, options.value));
  });
  page::Bind<"RemovePlugin">(m, [this](std::string name) { return plugins_->RemovePlugin(name); });
  page::Bind<"SetPluginEnabled">(
      m, [this](std::string name, bool enabled) { return plugins_->SetPluginEnabled(name, enabled); });
  page::Bind<"UpdatePlugin">(m, [this](std::string name, std::string plan_id) -> Result<Json> {
    return TextOrError(plugins_->UpdatePlugin(name, plan_id));
  });
  page::Bind<"PluginDoctor">(
      m, [this](std::string name) -> Result<Json> { return plugins_->PluginDoctor(name); });
  page::Bind<"Commands">(m, [this]() -> Result<Json> { return Commands(); });
  page::Bind<"SlashArgs">(m, [this](std::string line) -> Result<Json> { return SlashArgs(line); });
  page::Bind<"Capabilities">(m, [this]() -> Result<Json> { return Capabilities(); });
}

}  // namespace kestrune::desktop
