// The floor of the first-paint benchmark: the same window shell with a static page,
// hidden until the page has loaded and shown then, as the program shows its window.
// What it measures is the web view's own wait for its first frame.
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
  // The program's switch for drawing without the graphics card, so that either way
  // the floor is the same shell drawn the same way.
  const char* gpu_off = std::getenv("KESTRUNE_DESKTOP_DISABLE_WEBVIEW2_GPU");
  o.disable_gpu = gpu_off != nullptr && std::string_view(gpu_off) == "1";
  o.assets = shell::ServeFiles({{"index.html", R"(<body style="margin:0;background:#23233d">Kestrune</body>)"}});
  o.on_dom_ready = [](shell::Window& w) { w.Show(); };
  if (Error err = shell::Run(std::move(o))) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
