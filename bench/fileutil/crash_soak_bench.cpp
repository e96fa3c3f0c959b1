// Soak of the crash test: many more SIGKILLs of a real writer process at random
// moments, with the same checks after each. Any failed check stops the run with an
// error; the counters say how many kills were made and how many of them hit a write
// in progress (left a temporary file that the next write swept).
#include <benchmark/benchmark.h>

#include <random>

#include "fileutil/crash_harness.h"
#include "fileutil/test_util.h"

namespace {

namespace t = kestrune::fileutil::testing;

void BM_CrashSoak(benchmark::State& state, const char* mode) {
  t::TempDir tmp;
  if (t::WriteCrashVersion(mode, tmp.path(), 0)) {
    state.SkipWithError("initial write failed");
    return;
  }
  std::mt19937 rng(std::random_device{}());
  uint64_t next = 1;
  int64_t kills = 0, torn_writes = 0;
  for (auto _ : state) {
    t::CycleResult r = t::KillCycle(KESTRUNE_CRASH_WRITER, mode, tmp.path(), next, 5000, rng);
    if (!r.failure.empty()) {
      state.SkipWithError(r.failure.c_str());
      break;
    }
    ++kills;
    torn_writes += r.left_temporary ? 1 : 0;
    next = r.next;
  }
  state.counters["kills"] = static_cast<double>(kills);
  state.counters["kills_mid_write"] = static_cast<double>(torn_writes);
}

BENCHMARK_CAPTURE(BM_CrashSoak, atomic, "atomic")->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CrashSoak, strict, "strict")->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CrashSoak, rooted, "rooted")->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CrashSoak, reauth, "reauth")->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace
