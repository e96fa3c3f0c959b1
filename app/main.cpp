// Process entry of the kestrune executable: the internal git runner, the floating
// status window's child or the main window, decided in that order.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/build_settings.h"
#include "desktop/entry.h"
#include "desktop/main_window.h"
#include "desktop/workspace_changes_git.h"

int main(int argc, char** argv) {
  // The internal git runner role becomes git (or exits) here, before anything of the
  // window, the logs or the configuration starts.
  kestrune::desktop::WorkspaceGitHelperEntry(std::vector<std::string>(argv, argv + argc));
  std::vector<std::string> args(argv, argv + argc);
  kestrune::desktop::SetInternalGitRunner(kestrune::desktop::RunWorkspaceGitHelper);
  if (args.size() == 2 && args[1] == "--version") {
    std::printf("%s\n", std::string(kestrune::desktop::Version()).c_str());
    return 0;
  }
  return kestrune::desktop::RunProcess(args, kestrune::desktop::RunMainWindow, stderr);
}

// The toolkit's own allocations that live until the process ends (font caches, the
// script engine's per-thread data) are not leaks of this program; only sanitizer
// builds read this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libwebkit2gtk-4.1.so\n";
}
