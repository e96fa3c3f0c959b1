// Idle memory of the program in the real window under a private X server: the
// kestrune executable is started afresh in an empty home with one tab, and five
// seconds after the workbench is drawn the proportional set size (PSS, each shared
// page split among the processes that map it) of its whole process tree is summed:
// the window's process, its web and network processes, and the floating window's
// process with whatever it starts. Counters: the tree's PSS in MB, its RSS, the
// floating window's share of the PSS and its number of processes (one: it draws its
// pill itself, without a web engine's processes), each other process's share and the
// pages of the program's own executable the window's process maps, the web process's
// anonymous pages (what the page itself holds), each a median over the runs, and the
// ratios to the floor. Floor, in the same run and alternated with the program start by
// start: the same window shell showing a static page, measured the same way.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/shell/xvfb_test.h"
#include "proc/command.h"
// Last: it brings Xlib, whose macros would break the headers above.
#include "window_watch.h"

namespace {

using namespace kestrune;
using namespace kestrune::bench;

// Each process's parent, from /proc.
std::map<int, int> Parents() {
  std::map<int, int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name is in parentheses and may hold spaces: the fields follow its last one.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

std::set<int> Tree(int root) {
  const auto parents = Parents();
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents)
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// A field of /proc/<pid>/smaps_rollup in kB; 0 for a process that is gone.
double Rollup(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  return 0;
}

std::string Cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// The pages of the window process's own executable it has mapped, in kB: its code and
// read-only data, which only it maps, against the libraries every window maps.
double ExecutableRss(int pid) {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec || exe.empty()) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  double kb = 0;
  bool own = false;
  for (std::string line; std::getline(in, line);) {
    // A mapping's first line begins with its address range; its fields follow it.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      own = line.size() >= exe.size() && line.ends_with(exe);
      continue;
    }
    if (own && line.starts_with("Rss:")) kb += std::stod(line.substr(4));
  }
  return kb;
}

struct Memory {
  double pss_mb = 0, rss_mb = 0, uss_mb = 0, island_pss_mb = 0;
  // Each part's share, to say where the tree's memory is: the window's process (and of
  // it, its own executable's pages), the web engine's page process and network process.
  double main_pss_mb = 0, executable_mb = 0, web_pss_mb = 0, network_pss_mb = 0;
  // The web process's anonymous pages: what the page makes (its script's heap, its
  // document, the engine's caches), which no other program's libraries change.
  double web_anon_mb = 0;
  int processes = 0, island_processes = 0;
  // Processes outside the tree that map the web engine's or the toolkit's libraries
  // when it was measured; -1 when that changed while it was measured.
  int outside = 0;
};

// Each process outside tree that maps the web engine's or the toolkit's libraries. Every
// such process (another program's window, a test's web process) shares those pages with
// the tree and so takes tens of MB off its PSS while it runs: two measurements are made
// in the same conditions only when this count is the same for both.
int OutsideMappers(const std::set<int>& tree) {
  static constexpr const char* kLibraries[] = {"libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so", "libgtk-3.so"};
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || tree.contains(std::stoi(name))) continue;
    std::ifstream in(it->path() / "maps");
    bool maps = false;
    for (std::string line; !maps && std::getline(in, line);)
      for (const char* lib : kLibraries)
        if (line.find(lib) != std::string::npos) maps = true;
    if (maps) ++n;
  }
  return n;
}

// The tree's memory; the floating window's share is its process and everything under it.
Memory Measure(int root) {
  Memory m;
  const std::set<int> tree = Tree(root);
  const int outside_before = OutsideMappers(tree);
  std::set<int> island;
  for (int pid : tree)
    if (Cmdline(pid).find("--kestrune-dynamic-island") != std::string::npos)
      for (int p : Tree(pid)) island.insert(p);
  for (int pid : tree) {
    const double pss = Rollup(pid, "Pss") / 1024;
    m.pss_mb += pss;
    m.rss_mb += Rollup(pid, "Rss") / 1024;
    m.uss_mb += (Rollup(pid, "Private_Clean") + Rollup(pid, "Private_Dirty")) / 1024;
    if (island.contains(pid)) {
      m.island_pss_mb += pss;
      ++m.island_processes;
    } else if (pid == root) {
      m.main_pss_mb += pss;
      m.executable_mb += ExecutableRss(pid) / 1024;
    } else if (const std::string cmd = Cmdline(pid); cmd.find("WebKitWebProcess") != std::string::npos) {
      m.web_pss_mb += pss;
      m.web_anon_mb += Rollup(pid, "Anonymous") / 1024;
    } else if (cmd.find("WebKitNetworkProcess") != std::string::npos) {
      m.network_pss_mb += pss;
    }
    ++m.processes;
  }
  m.outside = OutsideMappers(tree) == outside_before ? outside_before : -1;
  return m;
}


// The machine's load over the last minute, from /proc/loadavg: printed beside each pair,
// since other programs' work moves both figures of a pair.
double Load() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// A handle on each process of a tree, taken while they still run: once the tree is told
// to end, the next start waits on them, so it neither shares their pages (which would
// lower its PSS) nor meets a pid used again.
std::vector<int> Handles(const std::set<int>& pids) {
  std::vector<int> fds;
  for (int pid : pids)
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) fds.push_back(fd);
  return fds;
}

void AwaitEnded(const std::vector<int>& fds) {
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count()));
    ::close(fd);
  }
}

struct Launched {
  Memory memory;
  std::string error;
};

// One start of binary in an empty home, measured five seconds after its page is drawn;
// returns once its whole tree has ended.
Launched Launch(Watcher& watcher, const std::string& binary, const std::string& title, bool floor, bool software) {
  Home home;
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
  if (software) cmd.env->push_back("KESTRUNE_DESKTOP_DISABLE_WEBVIEW2_GPU=1");
  Launched out;
  if (Error err = cmd.Start()) {
    out.error = err.Text();
    return out;
  }
  auto mapped = watcher.AwaitMap(title);
  std::optional<Paint> paint = mapped ? watcher.AwaitPaint(mapped->first, mapped->second, floor) : std::nullopt;
  std::vector<int> handles;
  if (paint) {
    // Idle is what the window holds once its start is over, as the user leaves it.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    handles = Handles(Tree(cmd.Pid()));
    out.memory = Measure(cmd.Pid());
  }
  (void)cmd.Signal(SIGTERM);
  (void)cmd.Wait();
  bound.cancel();
  AwaitEnded(handles);
  if (!paint) out.error = mapped ? "the page never showed" : "the window never mapped";
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double Median(const std::vector<Memory>& runs, F field) {
  std::vector<double> v;
  for (const Memory& m : runs) v.push_back(field(m));
  return Median(std::move(v));
}

// The floor's PSS (median) in the default drawing's row, for the software row's ratio
// to the floor as it draws by default.
double default_floor_pss = 0;

// Each iteration is a pair: the floor and the program, one after the other, their order
// swapped from pair to pair, so that a machine getting busier or quieter moves both
// alike. A shared page's part in PSS depends on how many processes of the whole machine
// map it: the same window reads tens of MB more or less as other programs using the
// same libraries start and end, so the ratio is taken within each pair and its median
// over the pairs is the figure (with the lowest and highest beside it). A pair whose two
// measurements met a different number of such programs is made again, up to
// kTriesPerPair times; the median is over the pairs made in the same conditions, when
// there is one (steady_pairs says how many), and pss_vs_floor_all_pairs over all.
// The pages only this tree's processes hold (USS, summed) do not move with the others,
// so their ratio is given too.
constexpr int kTriesPerPair = 3;

void RunPairs(benchmark::State& state, bool software) {
  auto& x = shell::shelltest::Xvfb::Get();
  if (!x.ok()) {
    state.SkipWithError(x.reason().c_str());
    return;
  }
  Watcher watcher;
  if (!watcher.ok()) {
    state.SkipWithError("cannot open the display");
    return;
  }
  std::vector<Memory> program, floor;
  std::vector<double> pss_ratio, steady_ratio, uss_ratio, web_anon_ratio, loads;
  int pair = 0, steady = 0;
  for (auto _ : state) {
    const bool floor_first = pair % 2 == 0;
    Memory p, f;
    bool same = false;
    for (int attempt = 1; attempt <= kTriesPerPair && !same; ++attempt) {
      const double load_before = Load();
      Memory of[2];
      for (int k = 0; k < 2; ++k) {
        const bool is_floor = (k == 0) == floor_first;
        Launched r = is_floor ? Launch(watcher, KESTRUNE_FIRST_PAINT_FLOOR, "Kestrune floor", true, software)
                              : Launch(watcher, KESTRUNE_APP_BINARY, "Kestrune", false, software);
        if (!r.error.empty()) {
          state.SkipWithError((std::string(is_floor ? "floor: " : "program: ") + r.error).c_str());
          return;
        }
        of[is_floor ? 1 : 0] = r.memory;
      }
      p = of[0];
      f = of[1];
      same = p.outside >= 0 && p.outside == f.outside;
      const double load_after = Load();
      loads.push_back(load_before);
      loads.push_back(load_after);
      std::fprintf(stderr,
                   "idle memory%s, pair %d (%s first, try %d), load %.1f-%.1f, other programs mapping the engine %d "
                   "and %d%s: PSS %.1f MB against %.1f (%.2fx), USS %.1f against %.1f, main %.1f (floor's %.1f), "
                   "executable %.1f, web %.1f (%.1f), network %.1f (%.1f), island %.1f\n",
                   software ? " (software)" : "", pair + 1, floor_first ? "floor" : "program", attempt, load_before,
                   load_after, p.outside, f.outside, same ? "" : " (not the same conditions)", p.pss_mb, f.pss_mb,
                   f.pss_mb > 0 ? p.pss_mb / f.pss_mb : 0.0, p.uss_mb, f.uss_mb, p.main_pss_mb, f.main_pss_mb,
                   p.executable_mb, p.web_pss_mb, f.web_pss_mb, p.network_pss_mb, f.network_pss_mb, p.island_pss_mb);
    }
    program.push_back(p);
    floor.push_back(f);
    if (f.pss_mb > 0) {
      pss_ratio.push_back(p.pss_mb / f.pss_mb);
      if (same) steady_ratio.push_back(p.pss_mb / f.pss_mb);
    }
    if (f.uss_mb > 0) uss_ratio.push_back(p.uss_mb / f.uss_mb);
    if (f.web_anon_mb > 0) web_anon_ratio.push_back(p.web_anon_mb / f.web_anon_mb);
    if (same) ++steady;
    ++pair;
  }
  if (program.empty()) return;
  auto& c = state.counters;
  c["pss_mb"] = Median(program, [](const Memory& m) { return m.pss_mb; });
  c["rss_mb"] = Median(program, [](const Memory& m) { return m.rss_mb; });
  c["uss_mb"] = Median(program, [](const Memory& m) { return m.uss_mb; });
  c["main_pss_mb"] = Median(program, [](const Memory& m) { return m.main_pss_mb; });
  c["executable_mb"] = Median(program, [](const Memory& m) { return m.executable_mb; });
  c["web_pss_mb"] = Median(program, [](const Memory& m) { return m.web_pss_mb; });
  c["web_anon_mb"] = Median(program, [](const Memory& m) { return m.web_anon_mb; });
  c["network_pss_mb"] = Median(program, [](const Memory& m) { return m.network_pss_mb; });
  c["island_pss_mb"] = Median(program, [](const Memory& m) { return m.island_pss_mb; });
  c["processes"] = program.back().processes;
  c["island_processes"] = program.back().island_processes;
  c["floor_pss_mb"] = Median(floor, [](const Memory& m) { return m.pss_mb; });
  c["floor_uss_mb"] = Median(floor, [](const Memory& m) { return m.uss_mb; });
  c["floor_main_pss_mb"] = Median(floor, [](const Memory& m) { return m.main_pss_mb; });
  c["floor_web_pss_mb"] = Median(floor, [](const Memory& m) { return m.web_pss_mb; });
  c["floor_web_anon_mb"] = Median(floor, [](const Memory& m) { return m.web_anon_mb; });
  c["floor_network_pss_mb"] = Median(floor, [](const Memory& m) { return m.network_pss_mb; });
  const std::vector<double>& figure = steady_ratio.empty() ? pss_ratio : steady_ratio;
  c["pss_vs_floor"] = Median(figure);
  if (!figure.empty()) {
    c["pss_vs_floor_lowest"] = *std::min_element(figure.begin(), figure.end());
    c["pss_vs_floor_highest"] = *std::max_element(figure.begin(), figure.end());
  }
  c["pss_vs_floor_all_pairs"] = Median(pss_ratio);
  c["steady_pairs"] = steady;
  c["uss_vs_floor"] = Median(uss_ratio);
  c["web_anon_vs_floor"] = Median(web_anon_ratio);
  c["load_lowest"] = *std::min_element(loads.begin(), loads.end());
  c["load_highest"] = *std::max_element(loads.begin(), loads.end());
  if (!software) default_floor_pss = c["floor_pss_mb"];
  else if (default_floor_pss > 0) c["pss_vs_default_floor"] = c["pss_mb"] / default_floor_pss;
}

void BM_IdleMemory(benchmark::State& state) {
  RunPairs(state, false);
}
// The same pairs drawn without the graphics card (the program's switch for it): what the
// web engine's compositing holds at idle, with the ratio to the floor drawn that way and
// to the floor as it draws by default.
void BM_IdleMemorySoftware(benchmark::State& state) {
  RunPairs(state, true);
}
// Five pairs each; the default drawing first, so the software row can give its ratio to it.
BENCHMARK(BM_IdleMemory)->Unit(benchmark::kSecond)->Iterations(5);
BENCHMARK(BM_IdleMemorySoftware)->Unit(benchmark::kSecond)->Iterations(5);

}  // namespace
