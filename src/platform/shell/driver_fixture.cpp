// The program WebKitWebDriver starts in the WebDriver test: a window with the echo
// and failing methods, allowing automation only when started with the switch the
// driver passes. The window test starts it too, on its own, for a process whose first
// web context is this window's; it says "page ready" on its standard output once the
// page is up.
#include <cstdio>
#include <cstring>

#include "platform/shell/shell.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  shell::Options o;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  o.assets = shell::ServeFiles({{"index.html", "<!doctype html><title>driven</title><p>driven</p>"}});
  o.methods["Echo"] = [](const Context&, const Json& args) -> Result<Json> { return args.at(0); };
  shell::Window* window = nullptr;
  o.on_startup = [&](shell::Window& w) { window = &w; };
  o.on_dom_ready = [](shell::Window&) {
    std::fputs("page ready\n", stdout);
    std::fflush(stdout);
  };
  o.methods["EmitTicks"] = [&](const Context&, const Json& args) -> Result<Json> {
    for (int i = 0; i < args.at(0).get<int>(); ++i)
      TRY(window->Emit("tick", Json{{"n", i}, {"text", "<&>\u2028" + std::to_string(i)}}));
    return nullptr;
  };
  o.methods["Fail"] = [](const Context&, const Json&) -> Result<Json> {
    return Fail(Error::New("it broke"));
  };
  if (Error err = shell::Run(std::move(o))) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
  }
  return 0;
}
