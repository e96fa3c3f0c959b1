// Process entry of the kestrune-island executable: the floating status window's own
// process, which the main process starts beside itself with the island's arguments
// ("--kestrune-dynamic-island --kestrune-parent-pid <id>", or
// "--kestrune-dynamic-island-preview"). It links the toolkit and the exchange files,
// not the web engine, the page or the workbench's services.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/core/build_settings.h"
#include "desktop/entry.h"
#include "desktop/island/island_surface.h"

int main(int argc, char** argv) {
  using namespace kestrune::desktop;
  // The island draws with cairo alone. Left to itself, the toolkit asks the X server's
  // GL for its visuals as it opens the display, which loads the GL driver (Mesa's
  // llvmpipe holds some 45 MB resident); set before any thread starts.
  ::setenv("GDK_GL", "disable", 1);
  std::vector<std::string> rest(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto paths = CurrentDesktopRuntimePaths();
  if (!paths) {
    std::fprintf(stderr, "Kestrune startup failed: %s\n", paths.error().Text().c_str());
    return 1;
  }
  // This program is the island whatever else it is given: the switches only carry the
  // parent's id and the preview.
  IslandRequest island = DynamicIslandProcessRequested(rest);
  SetDynamicIslandSurface(RunDynamicIslandWindow);
  if (kestrune::Error e = RunDynamicIslandSurface(DynamicIslandBuildMode(), paths->state_root, paths->webview_dir,
                                                  island.parent_pid, island.preview))
  {
    std::fprintf(stderr, "Kestrune dynamic island failed: %s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}

// The toolkit's own allocations that live until the process ends (font caches, the
// type system) are not leaks of this program; only sanitizer builds read this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}
