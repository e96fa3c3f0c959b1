// The program's first paint in the real window under a private X server: the
// kestrune executable is started afresh in an empty home, and an X client of the
// benchmark's own watches for its window to map and then reads the whole window again
// and again until the workbench's own frame shows. Each row is a series of pairs: the
// program and its floor, one after the other, their order swapped from pair to pair, so
// that a machine getting busier or quieter moves both alike; the ratio is taken within
// each pair, and its median over the pairs is the row's figure, with the lowest and
// highest beside it. Figures (medians over the runs):
//   launch_ms     from the start to the first frame of the page: the figure to compare,
//                 since the program maps its window only once its page is drawn;
//   launch_vs_floor (_lowest, _highest)  launch_ms over the floor's, pair by pair;
//   map_ms        from the start to the window's map; page_ms from the map to the page's
//                 frame; loading_ms from the map to the loading state (the page's
//                 background), or to the page's frame where there was none;
//   black_frames, blank_frames, other_frames  the frames the window showed before the
//                 page's first, each run's summed over the row: black (the X window not
//                 painted yet), blank (the page's background alone) and any other (a
//                 cover of another theme, a page half drawn), all of which the user sees;
//   off_colour    the share of runs with another frame before the page's;
//   read_ms       how long a read of the window takes: how finely the frames are timed.
// Floor: the same window shell showing a static page, mapped the same way once the
// page has loaded: page_ms is the web view's own wait for its first frame.
// The cold variants start the renderer without its shader cache, as a first start on
// a machine without a GPU does; that is where the view stayed empty for seconds. The
// variants without GPU compositing draw both windows with the web engine's own
// painter (the program's switch for it), where a software GL renderer is all there is.
// The restored variants start the program a second time on a home whose tab holds a
// conversation of forty turns (prose, lists and code), longer than the window: the
// window is to show once its newest part is drawn. There the conversation's area of
// the first frame is compared with the same area once the window is idle (unchanged
// for a while): conversation_drawn is the share of runs whose first frame held it
// (no more than a small share of its pixels apart), conversation_diff the share of
// pixels apart, and conversation_ms (and conversation_vs_floor, pair by pair) when a
// frame first held it, from the start. With KESTRUNE_FIRST_PAINT_FRAMES naming a
// directory, each restored run's first and idle frames are written there as images.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Load() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

enum class Kind { kBlack, kBlank, kOther, kPage };

// What a read of the window shows: the page's own frame (the tab strip's colour in a
// column below the menus; the floor's page at its centre), or else the view's centre and
// the four points halfway to its corners all black, all the page's background, or not.
Kind Classify(const Frame& f, bool floor) {
  const int w = f.width, h = f.height;
  if (floor) {
    if (f.at(w / 2, h / 2) == kFloorPage) return Kind::kPage;
  } else {
    for (int y = 0; y < std::min(100, h); ++y)
      if (f.at(w / 2, y) == kTabStrip) return Kind::kPage;
  }
  const uint32_t points[] = {f.at(w / 2, h / 2), f.at(w / 4, h / 4), f.at(3 * w / 4, h / 4), f.at(w / 4, 3 * h / 4),
                             f.at(3 * w / 4, 3 * h / 4)};
  const uint32_t background = floor ? kFloorBackground : kBackground;
  if (std::all_of(std::begin(points), std::end(points), [](uint32_t p) { return p == 0; })) return Kind::kBlack;
  if (std::all_of(std::begin(points), std::end(points), [&](uint32_t p) { return p == background; }))
    return Kind::kBlank;
  return Kind::kOther;
}

// The conversation's area, across the window: below the tab strip and above the
// session's controls and the composer, whose caret blinks and so never idles.
struct Area {
  int top, bottom;
};
Area ConversationArea(const Frame& f) {
  return {f.height / 8, f.height * 72 / 100};
}

// The share of the area's pixels whose colour differs by more than a little in any
// channel (the text's smoothing may differ from one draw to the next).
double Diff(const Frame& a, const Frame& b) {
  if (a.width != b.width || a.height != b.height) return 1;
  const Area area = ConversationArea(a);
  size_t apart = 0, all = 0;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = 0; x < a.width; ++x, ++all) {
      const uint32_t p = a.at(x, y), q = b.at(x, y);
      for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((p >> shift) & 0xff) - int((q >> shift) & 0xff)) > 24) {
          ++apart;
          break;
        }
    }
  return all == 0 ? 1 : double(apart) / double(all);
}

// The share of the conversation's pixels a frame may differ in and still hold it.
constexpr double kSameConversation = 0.005;
// The window is idle once its conversation's area has not changed for this long.
constexpr auto kIdle = std::chrono::milliseconds(1500);

void WriteImage(const Frame& f, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << f.width << " " << f.height << "\n255\n";
  for (uint32_t p : f.px) {
    const char rgb[] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
    out.write(rgb, 3);
  }
}

struct Sample {
  double launch_ms = 0, map_ms = 0, page_ms = 0, loading_ms = 0;
  int black = 0, blank = 0, other = 0;
  double read_ms = 0;
  // Restored runs only.
  double diff = -1, conversation_ms = -1;
  std::string error;
};

// Reads the window from its map until the page's frame shows and, where a conversation
// is restored, on until the window is idle.
Sample Watch(Watcher& watcher, Window w, Clock::time_point started, Clock::time_point mapped, bool floor,
             bool restored, const std::string& name) {
  Sample s;
  s.map_ms = Ms(mapped - started);
  std::optional<Frame> previous;
  double reads = 0, read_total = 0;
  std::vector<std::pair<double, Frame>> seen;  // after the page's first frame, each change
  Clock::time_point changed;
  for (auto until = mapped + kBound; Clock::now() < until;) {
    const Clock::time_point asked = Clock::now();
    std::optional<Frame> f = watcher.Grab(w);
    const Clock::time_point read = Clock::now();
    // A window just mapped may not be readable yet.
    if (!f) continue;
    ++reads;
    read_total += Ms(read - asked);
    const bool is_new = !previous || !(*f == *previous);
    if (seen.empty()) {
      const Kind kind = Classify(*f, floor);
      if (kind == Kind::kPage) {
        s.page_ms = Ms(read - mapped);
        s.launch_ms = Ms(read - started);
        if (s.loading_ms == 0) s.loading_ms = s.page_ms;
        if (!restored) break;
        seen.emplace_back(s.launch_ms, *f);
        changed = read;
      } else if (is_new) {
        if (kind == Kind::kBlack) ++s.black;
        if (kind == Kind::kBlank) ++s.blank;
        if (kind == Kind::kOther) ++s.other;
        if (kind == Kind::kBlank && s.loading_ms == 0) s.loading_ms = Ms(read - mapped);
      }
    } else if (Diff(*f, seen.back().second) > 0) {
      // Only the changes are kept; a window still changing after many is read on, and
      // its last frame kept, until it is idle.
      if (seen.size() >= 48) seen.pop_back();
      seen.emplace_back(Ms(read - started), *f);
      changed = read;
    } else if (read - changed >= kIdle) {
      break;
    }
    previous = std::move(f);
  }
  s.read_ms = reads > 0 ? read_total / reads : 0;
  if (s.launch_ms == 0) {
    s.error = "the page never showed";
    return s;
  }
  if (restored) {
    const Frame& idle = seen.back().second;
    s.diff = Diff(seen.front().second, idle);
    for (const auto& [at, frame] : seen)
      if (Diff(frame, idle) <= kSameConversation) {
        s.conversation_ms = at;
        break;
      }
    if (const char* dir = std::getenv("KESTRUNE_FIRST_PAINT_FRAMES")) {
      WriteImage(seen.front().second, std::string(dir) + "/" + name + "-first.ppm");
      WriteImage(idle, std::string(dir) + "/" + name + "-idle.ppm");
    }
  }
  return s;
}

// One start of binary in an empty home (for a restored run, its second start on the
// home its first made, with the conversation planted), watched from its start.
Sample Launch(Watcher& watcher, const std::string& binary, const std::string& title, bool floor, bool cold,
              bool no_gpu, bool restored, const std::string& name) {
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
  Sample s;
  if (restored) {
    // The first start makes the home and its tab; it ends once its page is drawn.
    proc::Command first(bound.ctx, binary);
    first.env = cmd.env;
    if (Error err = first.Start()) {
      s.error = err.Text();
      return s;
    }
    auto shown = watcher.AwaitMap(title);
    std::optional<Paint> drawn = shown ? watcher.AwaitPaint(shown->first, shown->second, floor) : std::nullopt;
    (void)first.Signal(SIGTERM);
    (void)first.Wait();
    if (!drawn) s.error = "the first start never showed its page";
    else if (!PlantConversation(home.dir)) s.error = "the first start gave its tab no session";
    if (!s.error.empty()) return s;
  }
  const Clock::time_point started = Clock::now();
  if (Error err = cmd.Start()) {
    s.error = err.Text();
    return s;
  }
  if (auto mapped = watcher.AwaitMap(title)) s = Watch(watcher, mapped->first, started, mapped->second, floor, restored, name);
  else s.error = "the window never mapped";
  (void)cmd.Signal(SIGTERM);
  (void)cmd.Wait();
  bound.cancel();
  return s;
}

void Run(benchmark::State& state, bool restored) {
  const bool cold = state.range(0) != 0, no_gpu = state.range(1) != 0;
  auto& x = shell::shelltest::Xvfb::Get();
  if (!x.ok()) return state.SkipWithError(x.reason().c_str());
  Watcher watcher;
  if (!watcher.ok()) return state.SkipWithError("cannot open the display");
  const std::string row = std::string(restored ? "restored" : "fresh") + (cold ? "-cold" : "-warm") +
                          (no_gpu ? "-nogpu" : "");
  std::vector<Sample> program, floor;
  std::vector<double> ratio, conversation_ratio, loads;
  int pair = 0;
  for (auto _ : state) {
    const bool floor_first = pair % 2 == 0;
    const double load_before = Load();
    Sample of[2];
    for (int k = 0; k < 2; ++k) {
      const bool is_floor = (k == 0) == floor_first;
      Sample r = is_floor ? Launch(watcher, KESTRUNE_FIRST_PAINT_FLOOR, "Kestrune floor", true, cold, no_gpu, false, "")
                          : Launch(watcher, KESTRUNE_APP_BINARY, "Kestrune", false, cold, no_gpu, restored,
                                   row + "-" + std::to_string(pair + 1));
      if (!r.error.empty())
        return state.SkipWithError((std::string(is_floor ? "floor: " : "program: ") + r.error).c_str());
      of[is_floor ? 1 : 0] = r;
    }
    const Sample &p = of[0], &f = of[1];
    const double load_after = Load();
    loads.push_back(load_before);
    loads.push_back(load_after);
    ratio.push_back(p.launch_ms / f.launch_ms);
    if (p.conversation_ms >= 0) conversation_ratio.push_back(p.conversation_ms / f.launch_ms);
    std::fprintf(stderr,
                 "first paint %s, pair %d (%s first), load %.1f-%.1f: launch %.1f ms (map %.1f, page %.1f) against "
                 "%.1f (map %.1f, page %.1f) = %.2fx; frames before: black %d, blank %d, other %d (floor's %d, %d, "
                 "%d); read %.1f ms",
                 row.c_str(), pair + 1, floor_first ? "floor" : "program", load_before, load_after, p.launch_ms,
                 p.map_ms, p.page_ms, f.launch_ms, f.map_ms, f.page_ms, p.launch_ms / f.launch_ms, p.black, p.blank,
                 p.other, f.black, f.blank, f.other, p.read_ms);
    if (restored)
      std::fprintf(stderr, "; conversation: first frame %.2f%% apart from idle, held from %.1f ms", 100 * p.diff,
                   p.conversation_ms);
    std::fprintf(stderr, "\n");
    state.SetIterationTime(p.launch_ms / 1000);
    program.push_back(p);
    floor.push_back(f);
    ++pair;
  }
  if (program.empty()) return;
  auto median = [](const std::vector<Sample>& runs, double Sample::*field) {
    std::vector<double> v;
    for (const Sample& s : runs)
      if (s.*field >= 0) v.push_back(s.*field);
    return Median(std::move(v));
  };
  auto total = [](const std::vector<Sample>& runs, int Sample::*field) {
    int n = 0;
    for (const Sample& s : runs) n += s.*field;
    return double(n);
  };
  auto& c = state.counters;
  c["launch_ms"] = median(program, &Sample::launch_ms);
  c["floor_launch_ms"] = median(floor, &Sample::launch_ms);
  c["launch_vs_floor"] = Median(ratio);
  c["launch_vs_floor_lowest"] = *std::min_element(ratio.begin(), ratio.end());
  c["launch_vs_floor_highest"] = *std::max_element(ratio.begin(), ratio.end());
  c["map_ms"] = median(program, &Sample::map_ms);
  c["page_ms"] = median(program, &Sample::page_ms);
  c["loading_ms"] = median(program, &Sample::loading_ms);
  c["floor_map_ms"] = median(floor, &Sample::map_ms);
  c["floor_page_ms"] = median(floor, &Sample::page_ms);
  c["black_frames"] = total(program, &Sample::black);
  c["blank_frames"] = total(program, &Sample::blank);
  c["other_frames"] = total(program, &Sample::other);
  c["floor_black_frames"] = total(floor, &Sample::black);
  c["off_colour"] = double(std::count_if(program.begin(), program.end(), [](const Sample& s) { return s.other > 0; })) /
                    double(program.size());
  c["read_ms"] = median(program, &Sample::read_ms);
  if (restored) {
    c["conversation_drawn"] =
        double(std::count_if(program.begin(), program.end(),
                             [](const Sample& s) { return s.diff >= 0 && s.diff <= kSameConversation; })) /
        double(program.size());
    c["conversation_diff"] = median(program, &Sample::diff);
    c["conversation_ms"] = median(program, &Sample::conversation_ms);
    if (!conversation_ratio.empty()) c["conversation_vs_floor"] = Median(conversation_ratio);
  }
  c["load_lowest"] = *std::min_element(loads.begin(), loads.end());
  c["load_highest"] = *std::max_element(loads.begin(), loads.end());
}

void BM_FirstPaint(benchmark::State& state) {
  Run(state, false);
}
void BM_FirstPaintRestored(benchmark::State& state) {
  Run(state, true);
}
// range(0): 1 for a cold renderer; range(1): 1 for drawing without GPU compositing.
// Five pairs of the program and its floor each.
BENCHMARK(BM_FirstPaint)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstPaintRestored)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
