// The program's first paint in the real window under a private X server: the
// kestrune executable is started afresh in an empty home, and an X client of the
// benchmark's own watches for its window to map and then reads the window's pixels
// until the workbench shows. Each run gives two figures from the map:
//   loading_ms  the view shows the page's background with its loading state (the
//               window's cover or the page itself): the first paint the user sees;
//   page_ms     the page's own frame is on screen (the tab strip's colour).
//   launch_ms   the page's own frame is on screen, from the program's start: what
//               a later map saves in page_ms it must not lose here;
//   off_colour  the share of runs whose view showed, between the map and the page's
//               frame, a colour that is neither the page's background nor its
//               loading state (a cover of another theme), which the user sees flash.
// Floor: the same window shell showing a static page, mapped the same way once the
// page has loaded: page_ms is the web view's own wait for its first frame.
// The cold variants start the renderer without its shader cache, as a first start on
// a machine without a GPU does; that is where the view stayed empty for seconds. The
// variants without GPU compositing draw both windows with the web engine's own
// painter (the program's switch for it), where a software GL renderer is all there is.
#include <benchmark/benchmark.h>

#include <csignal>
#include <string>

#include "base/context.h"
#include "platform/shell/xvfb_test.h"
#include "proc/command.h"
// Last: it brings Xlib, whose macros would break the headers above.
#include "window_watch.h"

namespace {

using namespace kestrune;
using namespace kestrune::bench;

void Run(benchmark::State& state, const std::string& binary, const std::string& title, bool floor, bool cold,
         bool no_gpu) {
  auto& x = shell::shelltest::Xvfb::Get();
  if (!x.ok()) return state.SkipWithError(x.reason().c_str());
  Watcher watcher;
  if (!watcher.ok()) return state.SkipWithError("cannot open the display");
  double loading = 0, page = 0, launch = 0, off = 0;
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
    if (no_gpu) cmd.env->push_back("KESTRUNE_DESKTOP_DISABLE_WEBVIEW2_GPU=1");
    const Clock::time_point started = Clock::now();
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
    launch += Ms(mapped->second - started) + paint->page_ms;
    off += paint->off_colour;
  }
  state.counters["loading_ms"] = loading / double(state.iterations());
  state.counters["page_ms"] = page / double(state.iterations());
  state.counters["launch_ms"] = launch / double(state.iterations());
  if (!floor) state.counters["off_colour"] = off / double(state.iterations());
}

void BM_FirstPaint(benchmark::State& state) {
  Run(state, KESTRUNE_APP_BINARY, "Kestrune", false, state.range(0) != 0, state.range(1) != 0);
}
void BM_FirstPaintFloor(benchmark::State& state) {
  Run(state, KESTRUNE_FIRST_PAINT_FLOOR, "Kestrune floor", true, state.range(0) != 0, state.range(1) != 0);
}
// range(0): 1 for a cold renderer; range(1): 1 for drawing without GPU compositing.
BENCHMARK(BM_FirstPaint)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstPaintFloor)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
