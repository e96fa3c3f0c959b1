// Idle memory of the program in the real window under a private X server: the
// kestrune executable is started afresh in an empty home with one tab, and five
// seconds after the workbench is drawn the proportional set size (PSS, each shared
// page split among the processes that map it) of its whole process tree is summed:
// the window's process, its web and network processes, and the floating window's
// process with whatever it starts. Counters: the tree's PSS in MB, its RSS, the
// floating window's share of the PSS and its number of processes (one: it draws its
// pill itself, without a web engine's processes), each other process's share and the
// pages of the program's own executable the window's process maps, the web process's
// anonymous pages (what the page itself holds), and the ratios to the floor. Floor, in
// the same run: the same window shell showing a static page, measured the same way.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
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
};

// The tree's memory; the floating window's share is its process and everything under it.
Memory Measure(int root) {
  Memory m;
  const std::set<int> tree = Tree(root);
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
  return m;
}

Memory Run(benchmark::State& state, const std::string& binary, const std::string& title, bool floor,
           bool software = false) {
  Memory total;
  auto& x = shell::shelltest::Xvfb::Get();
  if (!x.ok()) {
    state.SkipWithError(x.reason().c_str());
    return total;
  }
  Watcher watcher;
  if (!watcher.ok()) {
    state.SkipWithError("cannot open the display");
    return total;
  }
  for (auto _ : state) {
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
    if (Error err = cmd.Start()) {
      state.SkipWithError(err.Text().c_str());
      return total;
    }
    auto mapped = watcher.AwaitMap(title);
    std::optional<Paint> paint = mapped ? watcher.AwaitPaint(mapped->first, mapped->second, floor) : std::nullopt;
    Memory m;
    if (paint) {
      // Idle is what the window holds once its start is over, as the user leaves it.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      m = Measure(cmd.Pid());
    }
    (void)cmd.Signal(SIGTERM);
    (void)cmd.Wait();
    bound.cancel();
    if (!paint) {
      state.SkipWithError(mapped ? "the page never showed" : "the window never mapped");
      return total;
    }
    total.pss_mb += m.pss_mb;
    total.rss_mb += m.rss_mb;
    total.uss_mb += m.uss_mb;
    total.island_pss_mb += m.island_pss_mb;
    total.main_pss_mb += m.main_pss_mb;
    total.executable_mb += m.executable_mb;
    total.web_pss_mb += m.web_pss_mb;
    total.web_anon_mb += m.web_anon_mb;
    total.network_pss_mb += m.network_pss_mb;
    total.processes = m.processes;
    total.island_processes = m.island_processes;
  }
  const double n = double(state.iterations());
  total.pss_mb /= n;
  total.rss_mb /= n;
  total.uss_mb /= n;
  total.island_pss_mb /= n;
  total.main_pss_mb /= n;
  total.executable_mb /= n;
  total.web_pss_mb /= n;
  total.web_anon_mb /= n;
  total.network_pss_mb /= n;
  state.counters["pss_mb"] = total.pss_mb;
  state.counters["rss_mb"] = total.rss_mb;
  state.counters["uss_mb"] = total.uss_mb;
  state.counters["processes"] = total.processes;
  state.counters["main_pss_mb"] = total.main_pss_mb;
  state.counters["executable_mb"] = total.executable_mb;
  state.counters["web_pss_mb"] = total.web_pss_mb;
  state.counters["web_anon_mb"] = total.web_anon_mb;
  state.counters["network_pss_mb"] = total.network_pss_mb;
  if (!floor) {
    state.counters["island_pss_mb"] = total.island_pss_mb;
    state.counters["island_processes"] = total.island_processes;
  }
  return total;
}

// A shared page's part in PSS depends on how many processes of the whole machine map
// it: the same window reads tens of MB more or less as other programs using the same
// libraries start and end. The pages only this tree's processes hold (USS, summed) do
// not move with them, so their ratio is given beside.
Memory floor_memory;

void BM_IdleMemoryFloor(benchmark::State& state) {
  floor_memory = Run(state, KESTRUNE_FIRST_PAINT_FLOOR, "Kestrune floor", true);
}
void BM_IdleMemory(benchmark::State& state) {
  const Memory m = Run(state, KESTRUNE_APP_BINARY, "Kestrune", false);
  if (floor_memory.pss_mb > 0) state.counters["pss_vs_floor"] = m.pss_mb / floor_memory.pss_mb;
  if (floor_memory.uss_mb > 0) state.counters["uss_vs_floor"] = m.uss_mb / floor_memory.uss_mb;
  if (floor_memory.web_anon_mb > 0) state.counters["web_anon_vs_floor"] = m.web_anon_mb / floor_memory.web_anon_mb;
}
// The same two drawn without the graphics card (the program's switch for it): what
// the web engine's compositing holds at idle, and the ratio to the floor drawn that way
// and to the floor as it draws by default.
Memory software_floor;
void BM_IdleMemorySoftwareFloor(benchmark::State& state) {
  software_floor = Run(state, KESTRUNE_FIRST_PAINT_FLOOR, "Kestrune floor", true, true);
}
void BM_IdleMemorySoftware(benchmark::State& state) {
  const Memory m = Run(state, KESTRUNE_APP_BINARY, "Kestrune", false, true);
  if (software_floor.pss_mb > 0) state.counters["pss_vs_floor"] = m.pss_mb / software_floor.pss_mb;
  if (software_floor.uss_mb > 0) state.counters["uss_vs_floor"] = m.uss_mb / software_floor.uss_mb;
  if (software_floor.web_anon_mb > 0) state.counters["web_anon_vs_floor"] = m.web_anon_mb / software_floor.web_anon_mb;
  if (floor_memory.pss_mb > 0) state.counters["pss_vs_default_floor"] = m.pss_mb / floor_memory.pss_mb;
}
// The floor first, so the program's row can give its ratio.
BENCHMARK(BM_IdleMemoryFloor)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_IdleMemory)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_IdleMemorySoftwareFloor)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_IdleMemorySoftware)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
