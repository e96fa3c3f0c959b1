// What every tool call pays for one PreToolUse hook: the runner building the
// payload, learning the credential names, and running "true" through /bin/sh with
// the capped output collectors, beside a bare start and wait of /bin/true, which is
// the floor.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "hook/runner.h"
#include "proc/command.h"

namespace kestrune::hook {
namespace {

void BM_PreToolUseHookTrue(benchmark::State& state) {
  const std::string root = std::filesystem::temp_directory_path().string();
  ResolvedHook h;
  h.event = "PreToolUse";
  h.command = "true";
  h.scope = kScopeGlobal;
  Runner runner({h}, root, nullptr);
  for (auto _ : state) {
    auto got = runner.PreToolUse(Context(), "bash", R"({"command":"ls -la"})");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_PreToolUseHookTrue)->Unit(benchmark::kMillisecond);

void BM_BareForkExecTrue(benchmark::State& state) {
  for (auto _ : state) {
    proc::Command cmd(Context(), "/bin/true");
    Error err = cmd.Run();
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_BareForkExecTrue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::hook
