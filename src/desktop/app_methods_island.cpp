// What the page reaches of the floating status window: its settings, read and saved
// against their revision, and the notice the island sends the main window.
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Done;

void App::BindIslandMethods(shell::Methods& m) {
  m["DynamicIslandSettings"] = [this](const Context&, const Json&) -> Result<Json> {
    if (!services_.island) return Json(DefaultDynamicIslandSettings());
    return Json(TRY(services_.island->Settings()));
  };
  m["SetDynamicIslandSettings"] = [this](const Context&, const Json& args) -> Result<Json> {
    if (!args.is_array() || args.empty())
      return Fail(Error::New("argument 1 must be dynamic island settings"));
    // What the page leaves out reads as zero, as a record decoded from nothing would.
    DynamicIslandSettingsView view{
        .revision = 0, .enabled = false, .auto_wake = false, .auto_snap = false, .skin = "", .display = ""};
    TRY(FromJson(args[0], &view));
    if (!services_.island) return Fail(kErrIslandRuntimeUnavailable);
    return Done(services_.island->SetSettings(view));
  };
}

void App::DynamicIslandNotice(std::string_view code) {
  ShowMainWindow();
  if (window() != nullptr) EmitRuntimeEvent("dynamic-island:notice", Json{{"code", std::string(code)}});
}

}  // namespace kestrune::desktop
