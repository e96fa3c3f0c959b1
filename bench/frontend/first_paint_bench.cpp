// The program's first paint in the real window under a private X server: the
// kestrune executable is started afresh in an empty home, and an X client of the
// benchmark's own watches for its window to map and then reads the window's pixels
// until the workbench shows. Each run gives two figures from the map:
//   loading_ms  the view shows the page's background with its loading state (the
//               window's cover or the page itself): the first paint the user sees;
//   page_ms     the page's own frame is on screen (the tab strip's colour).
// Floor: the same window shell showing a static page, mapped the same way once the
// page has loaded: page_ms is the web view's own wait for its first frame.
// The cold variants start the renderer without its shader cache, as a first start on
// a machine without a GPU does; that is where the view stayed empty for seconds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/context.h"
#include "platform/shell/xvfb_test.h"
#include "proc/command.h"

// Last: Xlib defines macros (Success, None) that would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kBackground = 0x1a1a2e;  // the window's cover and the floor's window
constexpr unsigned long kTabStrip = 0xffffff;     // the tab strip in the default appearance
constexpr unsigned long kFloorPage = 0x23233d;    // the floor's static page
constexpr auto kBound = std::chrono::seconds(60);

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A private home with a provider that needs no key, so the workbench opens at once.
struct Home {
  Home() {
    char tmpl[] = "/tmp/kestrune-first-paint-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/config");
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
    std::ofstream(dir + "/config/config.toml")
        << "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
           "models = [\"m\"]\ndefault = \"m\"\n";
  }
  ~Home() { std::filesystem::remove_all(dir); }
  std::string dir;
};

struct Paint {
  double loading_ms = 0, page_ms = 0;
};

class Watcher {
 public:
  Watcher() : dpy_(XOpenDisplay(nullptr)) {
    // A window that maps and goes again before its name is read (the program's short-
    // lived ones) is an X error, which by default ends the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (dpy_ != nullptr) XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  }
  ~Watcher() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The next top-level window titled title to map, and when it did.
  std::optional<std::pair<Window, Clock::time_point>> AwaitMap(const std::string& title) {
    for (auto until = Clock::now() + kBound; Clock::now() < until;) {
      if (!XPending(dpy_)) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type != MapNotify) continue;
      char* name = nullptr;
      bool match = XFetchName(dpy_, e.xmap.window, &name) && name != nullptr && title == name;
      if (name != nullptr) XFree(name);
      if (match) return std::pair{e.xmap.window, Clock::now()};
    }
    return std::nullopt;
  }

  // Reads the window until the loading state and the page's own frame are shown.
  std::optional<Paint> AwaitPaint(Window w, Clock::time_point mapped, bool page_only) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
    std::optional<double> loading, page;
    for (auto until = mapped + kBound; Clock::now() < until && !page;) {
      // The centre of the view, and a column through the tab strip below the menus.
      if (!loading && Pixel(w, a.width / 2, a.height / 2) == kBackground) loading = Ms(Clock::now() - mapped);
      if (page_only ? Pixel(w, a.width / 2, a.height / 2) == kFloorPage : Column(w, a.width / 2, 100, kTabStrip))
        page = Ms(Clock::now() - mapped);
    }
    if (!page) return std::nullopt;
    return Paint{loading.value_or(*page), *page};
  }

 private:
  unsigned long Pixel(Window w, int x, int y) {
    XImage* img = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  bool Column(Window w, int x, int height, unsigned long want) {
    XImage* img = XGetImage(dpy_, w, x, 0, 1, height, AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    bool seen = false;
    for (int y = 0; y < height && !seen; ++y) seen = (XGetPixel(img, 0, y) & 0xffffff) == want;
    XDestroyImage(img);
    return seen;
  }

  Display* dpy_;
};

void Run(benchmark::State& state, const std::string& binary, const std::string& title, bool floor, bool cold) {
  auto& x = shell::shelltest::Xvfb::Get();
  if (!x.ok()) return state.SkipWithError(x.reason().c_str());
  Watcher watcher;
  if (!watcher.ok()) return state.SkipWithError("cannot open the display");
  double loading = 0, page = 0;
  for (auto _ : state) {
    Home home;
    // A program that does not end on SIGTERM is killed once the bound is up.
    CancelableContext bound = WithTimeout(Context::Background(), 3 * kBound);
    proc::Command cmd(bound.ctx, binary);
    cmd.env = std::vector<std::string>{
        "HOME=" + home.dir,
        "XDG_RUNTIME_DIR=" + home.dir + "/run",
        "KESTRUNE_HOME=" + home.dir + "/config",
        "KESTRUNE_STATE_HOME=" + home.dir + "/state",
        "KESTRUNE_CACHE_HOME=" + home.dir + "/cache",
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "DISPLAY=" + std::string(getenv("DISPLAY")),
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
    };
    if (cold) cmd.env->push_back("MESA_SHADER_CACHE_DISABLE=true");
    if (Error err = cmd.Start()) return state.SkipWithError(err.Text().c_str());
    auto mapped = watcher.AwaitMap(title);
    std::optional<Paint> paint = mapped ? watcher.AwaitPaint(mapped->first, mapped->second, floor) : std::nullopt;
    (void)cmd.Signal(SIGTERM);
    (void)cmd.Wait();
    bound.cancel();
    if (!paint) return state.SkipWithError(mapped ? "the page never showed" : "the window never mapped");
    state.SetIterationTime(paint->loading_ms / 1000);
    loading += paint->loading_ms;
    page += paint->page_ms;
  }
  state.counters["loading_ms"] = loading / double(state.iterations());
  state.counters["page_ms"] = page / double(state.iterations());
}

void BM_FirstPaint(benchmark::State& state) {
  Run(state, KESTRUNE_APP_BINARY, "Kestrune", false, state.range(0) != 0);
}
void BM_FirstPaintFloor(benchmark::State& state) {
  Run(state, KESTRUNE_FIRST_PAINT_FLOOR, "Kestrune floor", true, state.range(0) != 0);
}
// range(0): 1 for a cold renderer.
BENCHMARK(BM_FirstPaint)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstPaintFloor)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
