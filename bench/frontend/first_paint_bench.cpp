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
// The restored variants start the program a second time on a home whose tab holds a
// conversation of forty turns (prose, lists and code), longer than the window: the
// window shows once its newest part is drawn, so the first frame waits for its read
// and its drawing (the answers as their text: their Markdown follows that frame). The
// view's centre then holds its text, so off_colour is not given.
#include <benchmark/benchmark.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "platform/shell/xvfb_test.h"
#include "proc/command.h"
// Last: it brings Xlib, whose macros would break the headers above.
#include "window_watch.h"

namespace {

using namespace kestrune;
using namespace kestrune::bench;

// A conversation the agent's store reads: forty turns, each answer a paragraph, a
// list and a fenced code block.
std::string ConversationLines() {
  std::string out = "{\"role\":\"system\",\"content\":\"sys\"}\n";
  for (int turn = 1; turn <= 40; ++turn) {
    const std::string n = std::to_string(turn);
    out += "{\"role\":\"user\",\"content\":\"How does part " + n + " of the harbour work?\"}\n";
    out += "{\"role\":\"assistant\",\"content\":\"Part " + n +
           " keeps the **tide gauges** in step with the *harbour log*, so each reading is kept once.\\n\\n"
           "- the gauge reads the level\\n- the log keeps it\\n- the chart shows it\\n\\n"
           "```cpp\\nint level(int reading) {\\n  return reading * " + n + ";\\n}\\n```\\n\\nEnd of answer " + n +
           ".\"}\n";
  }
  return out;
}

// Writes the conversation into the session the program's first start gave its tab
// (named by the session's metadata file); false if there is none.
bool PlantConversation(const std::string& home) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home + "/state", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (!path.ends_with(".jsonl.meta")) continue;
    std::ofstream(path.substr(0, path.size() - 5), std::ios::binary | std::ios::trunc) << ConversationLines();
    return true;
  }
  return false;
}

void Run(benchmark::State& state, const std::string& binary, const std::string& title, bool floor, bool cold,
         bool no_gpu, bool restored = false) {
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
    if (restored) {
      // The first start makes the home and its tab; it ends once its page is drawn.
      proc::Command first(bound.ctx, binary);
      first.env = cmd.env;
      if (Error err = first.Start()) return state.SkipWithError(err.Text().c_str());
      auto shown = watcher.AwaitMap(title);
      std::optional<Paint> drawn = shown ? watcher.AwaitPaint(shown->first, shown->second, floor) : std::nullopt;
      (void)first.Signal(SIGTERM);
      (void)first.Wait();
      if (!drawn) return state.SkipWithError("the first start never showed its page");
      if (!PlantConversation(home.dir)) return state.SkipWithError("the first start gave its tab no session");
    }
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
  // A restored conversation puts its own text where the view's centre is read.
  if (!floor && !restored) state.counters["off_colour"] = off / double(state.iterations());
}

void BM_FirstPaint(benchmark::State& state) {
  Run(state, KESTRUNE_APP_BINARY, "Kestrune", false, state.range(0) != 0, state.range(1) != 0);
}
void BM_FirstPaintRestored(benchmark::State& state) {
  Run(state, KESTRUNE_APP_BINARY, "Kestrune", false, state.range(0) != 0, state.range(1) != 0, true);
}
void BM_FirstPaintFloor(benchmark::State& state) {
  Run(state, KESTRUNE_FIRST_PAINT_FLOOR, "Kestrune floor", true, state.range(0) != 0, state.range(1) != 0);
}
// range(0): 1 for a cold renderer; range(1): 1 for drawing without GPU compositing.
BENCHMARK(BM_FirstPaint)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstPaintRestored)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstPaintFloor)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
