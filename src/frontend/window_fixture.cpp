// The program WebKitWebDriver starts in the front end's window test: the App in the
// real window with the embedded page, as the program runs it, allowing automation
// only with the switch the driver passes, and with one more method that streams a
// scripted turn through the window's own event path.
#include <cstring>

#include "desktop/main_window.h"
#include "frontend/scripted_turn.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  auto paths = desktop::CurrentDesktopRuntimePaths();
  if (!paths) {
    std::fprintf(stderr, "Error: %s\n", paths.error().Text().c_str());
    return 1;
  }
  desktop::App app;
  shell::Options o = desktop::ShellOptions(app, *paths, desktop::SavedInitialWindow());
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  o.methods["EmitTestTurn"] = [&app](const Context&, const Json&) -> Result<Json> {
    shell::Window* w = app.window();
    if (w == nullptr) return Fail(Error::New("no window"));
    for (const Json& e : frontend::testing::ScriptedTurn()) TRY(w->Emit("agent:event", e));
    return nullptr;
  };
  if (Error err = shell::Run(std::move(o))) std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  return 0;
}
