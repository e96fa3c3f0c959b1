// The floating status window's cost to the tabs: a stream of "reasoning" and
// "tool_dispatch" events through the island's HandleEvent (each applied event is one
// projection and one write of state.json), beside one write of the same snapshot
// alone, on tmpfs (/dev/shm) and on the disk of the working directory. Goal: per
// applied event within 1.5 times the write alone, and the emitting thread's p99 wait
// at most 2 ms on tmpfs (the counter p99_ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/island/island_host.h"
#include "desktop/island/island_runtime.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop;

// A private directory under base, removed at the end.
struct IslandBenchDir {
  explicit IslandBenchDir(const std::string& base) {
    path = base + "/kestrune-island-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(path);
  }
  ~IslandBenchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

std::string IslandBenchBase(int64_t where) {
  return where == 0 ? "/dev/shm" : std::filesystem::current_path().string();
}

void IslandBenchP99(benchmark::State& state, std::vector<double>& waits) {
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  state.counters["p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
}

void BM_IslandHandleEvent(benchmark::State& state) {
  IslandBenchDir dir(IslandBenchBase(state.range(0)));
  control::RuntimeStatus running;
  running.Running = running.Cancellable = true;
  running.RunGeneration = 1;
  running.SubmissionID = "s1";
  IslandRuntimeOptions o;
  o.build_mode = "enabled";
  o.child_command = std::vector<std::string>{};
  o.runtime_paths = [root = dir.path]() -> Result<RuntimePaths> { return RuntimePaths{root, ""}; };
  o.tab_context = [running](std::string_view id) {
    DynamicIslandTabContext c;
    c.tab_id = c.active_tab_id = std::string(id);
    c.active = true;
    c.binding_id = "b1";
    c.project_name = "kestrune";
    c.task_title = "Look at the parser";
    c.status = running;
    return c;
  };
  auto island = NewDynamicIslandRuntime(std::move(o));
  island->StartWith(Context::Background());
  event::Event started;
  started.kind = event::Kind::kTurnStarted;
  island->HandleEvent("tab_1", "b1", started);
  event::Event reasoning;
  reasoning.kind = event::Kind::kReasoning;
  event::Event dispatch;
  dispatch.kind = event::Kind::kToolDispatch;
  dispatch.tool.name = "read_file";
  std::vector<double> waits;
  bool flip = false;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    island->HandleEvent("tab_1", "b1", flip ? dispatch : reasoning);
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    flip = !flip;
  }
  island->Stop();
  state.SetItemsProcessed(state.iterations());
  IslandBenchP99(state, waits);
}
BENCHMARK(BM_IslandHandleEvent)->ArgName("disk")->Arg(0)->Arg(1);

void BM_IslandWriteSnapshot(benchmark::State& state) {
  IslandBenchDir dir(IslandBenchBase(state.range(0)));
  DynamicIslandSnapshotView s = DefaultDynamicIslandSnapshot(DefaultDynamicIslandSettings(true));
  s.task_id = "tab_1:b1:1";
  s.tab_id = "tab_1";
  s.binding_id = "b1";
  s.submission_id = "s1";
  s.run_generation = 1;
  s.project_name = "kestrune";
  s.task_title = "Look at the parser";
  s.lifecycle = "running";
  s.state = "flow";
  const std::string path = dir.path + "/state.json";
  std::vector<double> waits;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ++s.generation;
    if (Error err = WriteDynamicIslandJSON(path, Json(s))) state.SkipWithError(err.Text().c_str());
    waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  IslandBenchP99(state, waits);
}
BENCHMARK(BM_IslandWriteSnapshot)->ArgName("disk")->Arg(0)->Arg(1);

}  // namespace
