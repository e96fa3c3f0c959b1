#include "desktop/app/main_window.h"

#include "desktop/settings/plugin_packages.h"

#include "config/accessors.h"
#include "config/load.h"
#include "config/roots.h"
#include "config/trust.h"
#include "desktop/bound_services.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/page_api.h"
#include "desktop/island/island_runtime.h"
#include "desktop/restart.h"
#include "desktop/settings/workspace_files.h"
#include "event/event.h"
#include "fileutil/mkdir.h"
#include "frontend/embedded.h"
#include "hook/trust.h"
#include "i18n/language.h"
#include "i18n/shown.h"
#include "platform/shell/single_instance.h"

namespace kestrune::desktop {

namespace {

// The theme the window opens in: "light", "dark", or "auto" for one that follows the
// system. The window's own background is the page's then, so the first frame the user
// sees already has the colour the page is drawn in, instead of flashing another.
std::string OpeningTheme() {
  const std::string path = config::UserConfigPath();
  if (path.empty()) return "light";
  return config::DesktopTheme(config::LoadForEditWithoutCredentials(path));
}

}  // namespace

shell::Options ShellOptions(App& app, const RuntimePaths& paths, const InitialWindow& initial,
                            const std::string& instance_dir) {
  shell::Options o;
  o.title = "Kestrune";
  o.size = {initial.width, initial.height};
  o.min_size = {760, 480};
  // The page's own background and muted text colour, in the theme it opens in; for a
  // theme that follows the system, the window picks the dark ones where the toolkit
  // prefers dark, as the page's prefers-color-scheme then does.
  const std::string theme = OpeningTheme();
  const shell::Options::DarkColours dark{{26, 26, 46, 255}, {154, 154, 184, 255}};
  const shell::Options::DarkColours light{{247, 247, 250, 255}, {87, 92, 108, 255}};
  const shell::Options::DarkColours& opening = theme == "dark" ? dark : light;
  o.background = opening.background;
  // The page's own words and colours for its start, until its first frame is drawn.
  o.loading_text = std::string(i18n::Say(i18n::text::kStartingKestrune));
  o.loading_colour = opening.loading_colour;
  if (theme == "auto") o.system_dark = dark;
  o.start_hidden = true;
  // The window maps once the workbench is drawn, as a page that is all there at its
  // load maps then; a page slower than this shows the cover meanwhile, as before.
  o.show_once_drawn = std::chrono::milliseconds(500);
  // By then the first tab is built and the page has read what it shows at its start.
  o.settle_after_drawn = std::chrono::seconds(2);
  o.file_drop = true;
  o.zoom = initial.zoom;
  o.disable_gpu = WebViewGPUDisabled();
  // The language the program reads from the system's variables, which a page set to
  // follow the system is to follow as well.
  o.system_language = i18n::LanguageFor("");
  o.data_directory = paths.webview_dir;
  // The page is served from where the program holds it, not from a copy: the window
  // keeps none of it on the heap, and a file's bytes are read in only when it is asked for.
  o.assets = shell::ServeStaticFiles(frontend::StaticFiles());
  o.assets = shell::Chain({app.workspace_files().MediaMiddleware()}, std::move(o.assets));
  o.methods = app.Methods();
  o.menu = app.Menu();
  o.single_instance = shell::SingleInstanceOptions{
      SingleInstanceID(), instance_dir.empty() ? shell::InstanceDirectory(paths.state_root) : instance_dir,
      [&app](std::vector<std::string>, std::string) { app.SecondInstanceLaunch(); }};
  o.on_startup = [&app](shell::Window& w) {
    app.Startup(w);
    app.BeginWorkingRuntime();
  };
  o.on_dom_ready = [&app](shell::Window& w) { app.DomReady(w); };
  o.on_before_close = [&app](shell::Window& w) { return app.BeforeClose(w); };
  o.on_shutdown = [&app](shell::Window& w) { app.Shutdown(w); };
  o.on_system_quit = [] { MarkSystemQuit(); };
  return o;
}

InitialWindow SavedInitialWindow() {
  return InitialWindowFrom(LoadWindowState(), LoadZoomFactor());
}

Error RunMainWindow(const RuntimePaths& paths) {
  return RunMainWindowWithOptions(paths, {});
}

Error RunMainWindowWithOptions(const RuntimePaths& paths,
                               const std::function<void(shell::Options&)>& adjust) {
  WaitForRestartParent();
  // Without a runtime directory the instance lock lives in the state root, which a
  // first run may not have made yet.
  if (shell::InstanceDirectory("").empty()) TRY(fileutil::MkdirAllPath(paths.state_root, 0700));
  // Sessions of this process read the user's trust decisions ("/hooks trust"); without
  // the store a workspace's own servers and hooks would stay held back for ever.
  config::SetWorkspaceTrust(std::make_shared<hook::TrustStore>());
  // Installed plugin packages' skill folders and MCP servers reach every configuration
  // loaded from here on.
  InstallExtensionConfigSources();
  AppServices program = WithBoundServices(AppServices::Program());
  // The program's own island starts the island's program beside this executable as
  // its window process.
  program.island = NewDynamicIslandRuntime({});
  App app(std::move(program));
  shell::Options options = ShellOptions(app, paths, SavedInitialWindow());
  // Every call of the page goes through its method's row, which checks the arguments.
  options.methods = TRY(page::Declared(std::move(options.methods)));
  if (adjust) adjust(options);
  return shell::Run(std::move(options));
}

}  // namespace kestrune::desktop
