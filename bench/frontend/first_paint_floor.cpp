// The floor of the first-paint benchmark: the same window shell with a static page,
// hidden until the page has loaded and shown then, as the program shows its window.
// What it measures is the web view's own wait for its first frame. The program's
// switch for drawing without GPU compositing is honoured here too, and without it the
// shell chooses as it does for the program, so the floor is drawn the same way as the
// program it is measured beside.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/shell/shell.h"

int main() {
  using namespace kestrune;
  shell::Options o;
  o.title = "Kestrune floor";
  o.size = {1240, 720};
  o.background = {26, 26, 46, 255};
  o.start_hidden = true;
  // Unset, the shell decides as it does for the program: on the GPU unless the toolkit's
  // GL renderer rasterises in software. Set to false whenever the switch was not, the
  // floor composited on such a renderer while the program beside it did not.
  if (const char* no_gpu = std::getenv("KESTRUNE_DESKTOP_DISABLE_WEBVIEW2_GPU"))
    o.disable_gpu = std::string_view(no_gpu) == "1";
  o.assets = shell::ServeFiles({{"index.html", R"(<body style="margin:0;background:#23233d">Kestrune</body>)"}});
  o.on_dom_ready = [](shell::Window& w) { w.Show(); };
  if (Error err = shell::Run(std::move(o))) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
