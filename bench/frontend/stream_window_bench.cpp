// A long answer streamed into the program's real window (WebKitGTK under a private X
// server, driven through WebKitWebDriver), prose, one long code block and a mix: the tokens
// come at a steady rate, each its own event through the window's event path, and the
// page counts its frames. Figures, as counters: frames per second while it streams,
// the worst frame while it streams and from its last token until its end is painted
// (a frame's own update, or the main thread held between two frames), the wait from the end of the stream to the finished answer
// painted (and of it, the page's own work on the end and the style and layout it left),
// and how late the events reached the page (the latest text event, and the
// turn's end, each behind its due time): a wait the page heard of on time is the
// engine's. Floor, in the same window: the same tokens appended by the page as plain
// text, a block of its own at each blank line, once a frame, kept in view the same way.
// Memory, as counters too: the window's web process at its largest while a run streams
// and until its end is painted (its RSS, in MB), and how much it grew in the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/env.h"
#include "fileutil/test_util.h"
#include "platform/shell/webdriver_test_util.h"
#include "platform/shell/xvfb_test.h"
#include "stream_tokens.h"

namespace {

using namespace kestrune;

constexpr int kTokens = 50000;
constexpr double kRate = 1000;

// The RSS in MB of the web processes this benchmark's window started (the driver
// starts the window program, which starts them), read from /proc.
double WebProcessRss() {
  std::map<int, int> parent;
  std::map<int, std::string> command;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name is in parentheses and may hold spaces: the fields follow its last one.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
    command[std::stoi(name)] = line.substr(open + 1, close - open - 1);
  }
  std::set<int> tree{getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  double mb = 0;
  for (int pid : tree) {
    // The kernel's name of the process, cut to 15 characters.
    if (!command[pid].starts_with("WebKitWebProces")) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    long pages = 0, resident = 0;
    if (in >> pages >> resident) mb += double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
  }
  return mb;
}

// Samples the web processes' RSS while it lives: the first figure and the largest.
class RssWatch {
 public:
  RssWatch() : first_(WebProcessRss()), peak_(first_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const double now = WebProcessRss();
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~RssWatch() {
    stop_ = true;
    thread_.join();
  }
  double first() const { return first_; }
  double peak() const { return peak_; }

 private:
  double first_;
  std::atomic<double> peak_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Runs in the window: waits for the workbench, records frames, and streams either
// through the program (EmitBenchStream, into the tab shown) or as the floor.
constexpr const char* kStream = R"js(
const done = arguments[arguments.length - 1];
const [kind, n, rate, floorTokens] = arguments;
const until = (test, ms = 120000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
// What runs once a frame's update is done is a timer task of the main thread. Not a
// message port's message: in this engine that goes through another process, and while
// the window's events stream it waits behind them, for hundreds of milliseconds near
// the end of a long answer while the frames themselves keep their pace.
const afterFrame = (f) => setTimeout(f, 0);
const painted = () => new Promise((r) => requestAnimationFrame(() => afterFrame(() => r(performance.now()))));
(async () => {
  await until(() => document.querySelector("#workbench") && !document.querySelector("#workbench").hidden &&
                    document.querySelector("#stage .conversation:not([hidden])"));
  // The Markdown renderer comes after the first frame and the agent's events wait for
  // it: a stream begun before it is in would be timed from a page still loading.
  await until(() => performance.getEntriesByName("kestrune:renderer").length > 0);
  const conv = document.querySelector("#stage .conversation:not([hidden])");
  const frames = [];
  let on = true;
  let last = 0;
  // A frame is as long as its own update, or as the wait since the one before it where
  // the main thread was held in between.
  const tick = (t) => {
    if (!on) return;
    const start = performance.now();
    const gap = last ? start - last : 0;
    last = start;
    afterFrame(() => frames.push({ at: start, work: Math.max(performance.now() - start, gap) }));
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  // Whether the main thread was held through a long frame: a timer due every 10 ms
  // notes each wait of more than 20 ms between its runs. A long frame through which it
  // kept its pace was held outside the page (the compositor, the window's process).
  const held = [];
  let beat = performance.now();
  const beatOn = () => {
    if (!on) return;
    const t = performance.now();
    if (t - beat > 20) held.push([beat, t]);
    beat = t;
    setTimeout(beatOn, 10);
  };
  setTimeout(beatOn, 10);
  let start, streamed, end;
  // How late the program's events reached the page: the latest text event behind its
  // due time, and the turn's end behind the last token's.
  const late = { texts: 0, text: 0, end: 0 };
  const off = kestrune.on("agent:event", (e) => {
    const t = performance.now();
    if (e && e.kind === "text") late.text = Math.max(late.text, t - (start + (++late.texts * 1000) / rate));
    if (e && e.kind === "turn_done") late.end = t - (start + (n * 1000) / rate);
  });
  if (floorTokens) {
    const box = conv.appendChild(document.createElement("div"));
    let sink = null, due = "", frame = 0;
    const flush = () => {
      frame = 0;
      const parts = due.split("\n\n");
      due = "";
      parts.forEach((p, i) => {
        if (i > 0 || !sink) {
          sink = box.appendChild(document.createElement("div"));
          sink.className = "msg msg-assistant";
          sink.style.whiteSpace = "pre-wrap";
        }
        if (p) sink.append(p);
      });
      conv.parentElement.scrollTop = conv.parentElement.scrollHeight;
    };
    start = performance.now();
    let sent = 0;
    await new Promise((resolve) => {
      const step = () => {
        const due_ = Math.min(floorTokens.length, Math.floor(((performance.now() - start) * rate) / 1000));
        while (sent < due_) { due += floorTokens[sent++]; frame ||= requestAnimationFrame(flush); }
        if (sent >= floorTokens.length) return resolve();
        setTimeout(step, 4);
      };
      step();
    });
    streamed = performance.now();
    end = await painted();
    box.remove();
  } else {
    const ends = () => conv.querySelectorAll(".turn-end").length;
    const before = ends();
    start = performance.now();
    await kestrune.call("EmitBenchStream", conv.dataset.tab ?? "", kind, n, rate);
    // The stream's end is the moment its last token was due; the turn's end follows.
    // Where the wait after the last token goes: from the turn's end heard to the page's
    // mark of it (the page's own work, and the frames it waited for), and then the style
    // and the layout that mark left to do, forced at once.
    let atEnd = null;
    const offEnd = kestrune.on("agent:event", (e) => {
      if (!e || e.kind !== "turn_done") return;
      const heard = performance.now();
      const look = () => {
        if (ends() <= before) return void setTimeout(look, 0);
        const marked = performance.now();
        void getComputedStyle(conv.lastElementChild).color;
        const styled = performance.now();
        void document.body.offsetHeight;
        atEnd = { page: marked - heard, style: styled - marked, layout: performance.now() - styled };
      };
      setTimeout(look, 0);
    });
    await until(() => ends() > before, 500000);
    streamed = start + (n * 1000) / rate;
    end = await painted();
    offEnd();
    late.atEnd = atEnd;
  }
  on = false;
  off();
  const during = frames.filter((f) => f.at <= streamed);
  const after = frames.filter((f) => f.at > streamed && f.at <= end);
  // The longest frames, each with when it came (from the start of the stream) and the
  // longest wait of the main thread within it.
  const heldIn = (from, to) => Math.max(0, ...held.map(([a, b]) => Math.min(b, to) - Math.max(a, from)));
  const longest = frames.filter((f) => f.at <= end).sort((a, b) => b.work - a.work).slice(0, 3)
    .map((f) => ({ at: f.at - start, work: f.work, held: Math.max(heldIn(f.at - f.work, f.at), heldIn(f.at, f.at + f.work)) }));
  return {
    fps: (during.length * 1000) / (streamed - start),
    // No frame at all while it streamed is a window that froze for all of it.
    worst: during.length ? Math.max(...during.map((f) => f.work)) : end - start,
    // Nor after the last token, until the end was painted.
    worstEnd: Math.max(after.length ? Math.max(...after.map((f) => f.work)) : 0, end - Math.max(streamed, last)),
    end: end - streamed,
    lateText: late.text,
    lateEnd: late.end,
    atEnd: late.atEnd ?? null,
    longest,
  };
})().then(done, (e) => done({ error: String(e && e.message || e) }));
)js";

// A window of its own for each run, so that what one run leaves in the web process
// (a long block's layers, a grown heap) does not weigh on the next; `gpu` says whether
// the window composites its page on the GPU or draws it without.
struct Session {
  explicit Session(bool gpu) : home(), env_({{"HOME", home.Join("home")},
                             {"XDG_RUNTIME_DIR", home.Join("run")},
                             {"KESTRUNE_HOME", home.Join("config")},
                             {"KESTRUNE_STATE_HOME", home.Join("state")},
                             {"KESTRUNE_CACHE_HOME", home.Join("cache")},
                             {"KESTRUNE_CONTROL_PLANE_URL", std::nullopt}}) {
    std::filesystem::create_directories(home.Join("run"));
    std::filesystem::permissions(home.Join("run"), std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home.Join("config"));
    std::ofstream(home.Join("config") + "/config.toml")
        << "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
           "models = [\"m\"]\ndefault = \"m\"\n";
    auto& x = shell::shelltest::Xvfb::Get();
    if (!x.ok()) {
      why = x.reason();
      return;
    }
    driver = std::make_unique<shell::shelltest::Driver>();
    if (!driver->started() || !driver->Ready()) {
      why = "WebKitWebDriver is not installed or does not answer";
      return;
    }
    // A run streams for most of a minute and a slow window may finish later still:
    // the script may take ten minutes.
    Json caps{{"capabilities",
               {{"alwaysMatch",
                 {{"webkitgtk:browserOptions", {{"binary", KESTRUNE_STREAM_WINDOW_FIXTURE},
                   {"args", {"--automation", gpu ? "--gpu=on" : "--gpu=off"}}}},
                  {"timeouts", {{"script", 600000}}}}}}}};
    auto session = driver->Send("POST", "/session", caps);
    if (session && session->contains("sessionId")) id = (*session)["sessionId"];
    else why = session ? session->dump() : "the driver did not start a session";
  }
  ~Session() {
    if (!id.empty()) driver->Send("DELETE", "/session/" + id);
  }
  // A new window, the one before it closed first.
  static Session& Fresh(bool gpu) {
    static std::unique_ptr<Session> s;
    s.reset();
    s = std::make_unique<Session>(gpu);
    return *s;
  }
  fileutil::testing::TempDir home;
  ScopedEnv env_;
  std::unique_ptr<shell::shelltest::Driver> driver;
  std::string id;
  std::string why;
};

void Run(benchmark::State& state, const std::string& kind, bool floor, bool gpu) {
  Session& s = Session::Fresh(gpu);
  if (s.id.empty()) return state.SkipWithError(s.why.c_str());
  Json floor_tokens = nullptr;
  if (floor) floor_tokens = bench::StreamTokens(kind, kTokens);
  double fps = 0, worst = 0, worst_end = 0, end = 0, late_text = 0, late_end = 0, end_page = 0, end_style = 0, end_layout = 0;
  double web_peak = 0, web_grew = 0;
  for (auto _ : state) {
    RssWatch rss;
    auto got = s.driver->Send("POST", "/session/" + s.id + "/execute/async",
                              Json{{"script", kStream}, {"args", Json::array({kind, kTokens, kRate, floor_tokens})}},
                              std::chrono::seconds(660));
    if (!got || got->contains("error") || !got->contains("fps"))
      return state.SkipWithError(got ? got->dump().c_str() : "the driver did not answer");
    fps += (*got)["fps"].get<double>();
    worst = std::max(worst, (*got)["worst"].get<double>());
    worst_end = std::max(worst_end, (*got)["worstEnd"].get<double>());
    end += (*got)["end"].get<double>();
    late_text = std::max(late_text, (*got)["lateText"].get<double>());
    late_end = std::max(late_end, (*got)["lateEnd"].get<double>());
    if (const Json& e = (*got)["atEnd"]; e.is_object()) {
      end_page += e["page"].get<double>();
      end_style += e["style"].get<double>();
      end_layout += e["layout"].get<double>();
    }
    // Where the longest frames went, beside the counters: a frame the main thread was
    // held through is the page's or the engine's work on it, one it was not held
    // through waited outside the page.
    std::string longest;
    for (const Json& f : (*got)["longest"])
      longest += " " + std::to_string(int(f["work"].get<double>())) + " ms at " +
                 std::to_string(int(f["at"].get<double>())) + " ms (main thread held " +
                 std::to_string(int(f["held"].get<double>())) + " ms)";
    std::fprintf(stderr, "%s%s, %s: longest frames:%s\n", floor ? "floor, " : "", kind.c_str(),
                 gpu ? "compositing on" : "compositing off", longest.c_str());
    web_peak = std::max(web_peak, rss.peak());
    web_grew = std::max(web_grew, rss.peak() - rss.first());
    state.SetIterationTime(kTokens / kRate);
  }
  const double n = double(state.iterations());
  state.counters["fps"] = fps / n;
  state.counters["worst_ms"] = worst;
  state.counters["worst_end_ms"] = worst_end;
  state.counters["end_ms"] = end / n;
  state.counters["web_peak_mb"] = web_peak;
  state.counters["web_grew_mb"] = web_grew;
  // The program's rows only: the floor sends no events.
  if (!floor) {
    state.counters["late_text_ms"] = late_text;
    state.counters["late_end_ms"] = late_end;
    // Of end_ms: the page's work on the turn's end (with the frames it waited for),
    // and the style and layout it left; the rest is the engine's frame after it.
    state.counters["end_page_ms"] = end_page / n;
    state.counters["end_style_ms"] = end_style / n;
    state.counters["end_layout_ms"] = end_layout / n;
  }
}

// The DOM calls the page watches to mark its own texts (said.ts), timed in the window
// while no saying waits, as while an answer streams, beside the engine's own functions
// for them called on the same document's nodes: nanoseconds a call, the best of five
// runs of each. The engine's own are an empty frame's, whose prototypes are not
// watched; called from another frame they cost the engine a little more (tens of
// nanoseconds), so a watched call at its floor is one the watch adds nothing to.
constexpr const char* kWatchedCalls = R"js(
const done = arguments[arguments.length - 1];
const until = (test, ms = 120000) => new Promise((ok, fail) => {
  const end = Date.now() + ms;
  const poll = () => test() ? ok() : Date.now() < end ? setTimeout(poll, 25) : fail(new Error("timed out: " + test));
  poll();
});
(async () => {
  await until(() => document.querySelector("#workbench") && !document.querySelector("#workbench").hidden);
  const frame = document.body.appendChild(document.createElement("iframe"));
  frame.hidden = true;
  const W = frame.contentWindow;
  const setter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).set;
  // Each call as the page makes it, and as the engine's own function makes it.
  const append = W.Element.prototype.append, replaceChildren = W.Element.prototype.replaceChildren;
  const createText = W.Document.prototype.createTextNode, setAttribute = W.Element.prototype.setAttribute;
  const title = setter(W.HTMLElement.prototype, "title"), textContent = setter(W.Node.prototype, "textContent");
  const el = (tag) => document.createElement(tag);
  const N = 200000;
  const calls = {
    append_node: [(n) => { const box = el("div"), p = el("span"); for (let i = 0; i < n; i++) box.append(p); },
                  (n) => { const box = el("div"), p = el("span"); for (let i = 0; i < n; i++) append.call(box, p); }],
    append_text: [(n) => { const p = el("span"); for (let i = 0; i < n; i++) { if ((i & 63) === 0) p.replaceChildren(); p.append("x"); } },
                  (n) => { const p = el("span"); for (let i = 0; i < n; i++) { if ((i & 63) === 0) replaceChildren.call(p); append.call(p, "x"); } }],
    create_text: [(n) => { for (let i = 0; i < n; i++) document.createTextNode("word"); },
                  (n) => { for (let i = 0; i < n; i++) createText.call(document, "word"); }],
    set_attribute: [(n) => { const e = el("a"); for (let i = 0; i < n; i++) e.setAttribute("class", "c"); },
                    (n) => { const e = el("a"); for (let i = 0; i < n; i++) setAttribute.call(e, "class", "c"); }],
    set_title_attribute: [(n) => { const e = el("a"); for (let i = 0; i < n; i++) e.setAttribute("title", " t "); },
                          (n) => { const e = el("a"); for (let i = 0; i < n; i++) setAttribute.call(e, "title", " t "); }],
    set_title: [(n) => { const e = el("a"); for (let i = 0; i < n; i++) e.title = "t"; },
                (n) => { const e = el("a"); for (let i = 0; i < n; i++) title.call(e, "t"); }],
    set_text_content: [(n) => { const e = el("a"); for (let i = 0; i < n; i++) e.textContent = "t"; },
                       (n) => { const e = el("a"); for (let i = 0; i < n; i++) textContent.call(e, "t"); }],
  };
  const time = (f) => {
    f(1000);
    let best = Infinity;
    for (let round = 0; round < 5; round++) {
      const t = performance.now();
      f(N);
      best = Math.min(best, performance.now() - t);
    }
    return (best * 1e6) / N;
  };
  const out = {};
  for (const [name, [watched, floor]] of Object.entries(calls)) {
    out[name] = time(watched);
    out[name + "_floor"] = time(floor);
  }
  frame.remove();
  done(out);
})().catch((e) => done({ error: String(e && e.message || e) }));
)js";

void BM_WatchedCalls(benchmark::State& state) {
  Session& s = Session::Fresh(false);
  if (s.id.empty()) return state.SkipWithError(s.why.c_str());
  for (auto _ : state) {
    auto got = s.driver->Send("POST", "/session/" + s.id + "/execute/async", Json{{"script", kWatchedCalls}, {"args", Json::array()}},
                              std::chrono::seconds(300));
    if (!got || !got->is_object() || got->contains("error"))
      return state.SkipWithError(got ? got->dump().c_str() : "the driver did not answer");
    for (const auto& [name, ns] : got->items()) state.counters[name + "_ns"] = ns.get<double>();
  }
}
BENCHMARK(BM_WatchedCalls)->Unit(benchmark::kSecond)->Iterations(1);

const char* Kind(int64_t k) { return k == 0 ? "prose" : k == 1 ? "code" : "mix"; }
void BM_StreamWindow(benchmark::State& state) { Run(state, Kind(state.range(0)), false, state.range(1) == 1); }
void BM_StreamWindowFloor(benchmark::State& state) { Run(state, Kind(state.range(0)), true, state.range(1) == 1); }
// range(0): 0 for prose, 1 for one long code block, 2 for prose between code blocks;
// range(1): 1 composites on the GPU, 0 draws without.
BENCHMARK(BM_StreamWindow)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_StreamWindowFloor)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
