// The page's methods of the typed settings pages: the summary and the domain views.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

namespace {

// The settings scope passed as argument i.
Result<SettingsScope> SettingsPageScopeArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_object())
    return Fail(Errorf("argument %d must be a settings scope", static_cast<int>(i + 1)));
  SettingsScope scope;
  TRY(FromJson(args[i], &scope));
  return scope;
}

}  // namespace

void App::BindSettingsDomainMethods(shell::Methods& m) {
  m["SettingsSummary"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(SettingsPageScopeArg(args, 0));
    return Json(TRY(SettingsSummary(scope)));
  };
  m["SettingsDomain"] = [this](const Context&, const Json& args) -> Result<Json> {
    SettingsScope scope = TRY(SettingsPageScopeArg(args, 0));
    std::string domain = TRY(methods::StringArg(args, 1));
    return Json(TRY(SettingsDomain(scope, domain)));
  };
}

}  // namespace kestrune::desktop
