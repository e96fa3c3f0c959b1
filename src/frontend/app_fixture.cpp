// The program WebKitWebDriver starts in the end-to-end window test: the process entry
// and the main window exactly as the kestrune executable runs them, with the one
// difference that the driver's automation switch lets it drive the window.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/entry.h"
#include "desktop/main_window.h"

int main(int argc, char** argv) {
  using namespace kestrune;
  std::vector<std::string> args(argv, argv + argc);
  auto at = std::find(args.begin(), args.end(), "--automation");
  const bool automation = at != args.end();
  if (automation) args.erase(at);
  return desktop::RunProcess(
      args,
      [automation](const desktop::RuntimePaths& paths) {
        return desktop::RunMainWindowWithOptions(
            paths, [automation](shell::Options& o) { o.automation = automation; });
      },
      stderr);
}

// The toolkit's own allocations that live until the process ends are not leaks of
// this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
