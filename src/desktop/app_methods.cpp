// What the page and the menu reach of the App: the bound methods by name and the
// menu bar.
#include "base/json_table.h"
#include "desktop/app.h"
#include "desktop/app_method_args.h"

namespace kestrune::desktop {

using methods::Action;
using methods::Done;
using methods::StringArg;

shell::Methods App::Methods() {
  shell::Methods m;
  m["Platform"] = [](const Context&, const Json&) -> Result<Json> { return Platform(); };
  m["MinimiseMainWindow"] = Action([this] { MinimiseMainWindow(); });
  m["ToggleMaximiseMainWindow"] = Action([this] { ToggleMaximiseMainWindow(); });
  m["IsMainWindowMaximised"] = [this](const Context&, const Json&) -> Result<Json> {
    return IsMainWindowMaximised();
  };
  m["CloseMainWindow"] = Action([this] { CloseMainWindow(); });
  m["RestartApplication"] = [this](const Context&, const Json&) -> Result<Json> {
    return Done(RestartApplication());
  };
  m["SaveWindowState"] = [this](const Context&, const Json& args) -> Result<Json> {
    DesktopWindowState s;
    if (!args.is_array() || args.empty()) return Fail(Error::New("argument 1 must be a window state"));
    TRY(FromJson(args[0], &s));
    return Done(SaveWindowState(s));
  };
  m["GetDesktopZoomFactor"] = [this](const Context&, const Json&) -> Result<Json> {
    return GetDesktopZoomFactor();
  };
  m["SetDesktopZoomFactor"] = [this](const Context&, const Json& args) -> Result<Json> {
    if (!args.is_array() || args.empty() || !args[0].is_number())
      return Fail(Error::New("argument 1 must be a number"));
    return Done(SetDesktopZoomFactor(args[0].get<double>()));
  };
  m["BuildDiagnosticReport"] = [this](const Context&, const Json& args) -> Result<Json> {
    std::string kind = TRY(StringArg(args, 0));
    std::string detail = TRY(StringArg(args, 1));
    return TRY(BuildDiagnosticReport(kind, detail));
  };
  workspace_files_.AddMethods(m);
  BindOpeningMethods(m);
  BindMemoryMethods(m);
  BindSessionListMethods(m);
  BindHistoryMethods(m);
  BindSessionResumeMethods(m);
  BindTurnMethods(m);
  BindIslandMethods(m);
  BindHeartbeatMethods(m);
  BindPromptMethods(m);
  BindSettingsMethods(m);
  BindSetterMethods(m);
  BindMcpServerMethods(m);
  BindExtensionMethods(m);
  BindAppearanceMethods(m);
  BindSettingsDomainMethods(m);
  BindStatusMethods(m);
  BindSessionResetMethods(m);
  BindForkMethods(m);
  BindBlankMethods(m);
  BindClosingMethods(m);
  BindRemovalMethods(m);
  BindRewindMethods(m);
  BindWorkspaceGitMethods(m);
  BindProjectTreeMethods(m);
  BindProviderMethods(m);
  BindSettingsOverviewMethods(m);
  BindKnowledgeMethods(m);
  return m;
}

std::vector<shell::Menu> App::Menu() {
  auto with_window = [this](std::function<void(shell::Window&)> fn) {
    return [this, fn = std::move(fn)] {
      if (shell::Window* w = window()) fn(*w);
    };
  };
  shell::Menu file{
      "File",
      {{"Settings", ',', with_window([](shell::Window& w) { (void)w.Emit("app:open-settings", nullptr); })},
       {"Toggle Developer Tools", 'i', with_window([](shell::Window& w) { w.OpenInspector(); })},
       {"Show Kestrune", 0, [this] { ShowMainWindow(); }},
       {"Quit Kestrune", 'q', [this] { QuitApp(); }}}};
  return {file, shell::EditMenu(), shell::WindowMenu()};
}

}  // namespace kestrune::desktop
