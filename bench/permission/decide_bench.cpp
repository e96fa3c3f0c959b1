// Deciding a shell command against deny, ask and allow rules, for chains of growing
// length up to what the rules still judge (64 KiB, 500 simple commands): the time per
// byte must stay flat, so that a long command costs in proportion to its length.
// Beyond those limits the answer ("ask") comes from the length alone.
#include <benchmark/benchmark.h>

#include <string>

#include "permission/policy.h"

namespace {

const kestrune::permission::Policy& Rules() {
  static const auto policy =
      kestrune::permission::New("allow", {"Bash(git log:*)"}, {"Bash(git push:*)"}, {"Bash(rm:*)"});
  return policy;
}

std::string Chain(size_t bytes) {
  std::string text;
  // Two simple commands in 78 bytes: 19,000 bytes are 488 of them, under the limit.
  while (text.size() < bytes)
    text += "git log -n 1 --format=%H -- src/some/longer/path/name.cpp && ls -la src/dir; ";
  return text;
}

void BM_DecideChain(benchmark::State& state) {
  const std::string text = Chain(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Rules().DecideSubject("bash", false, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecideChain)
    ->Arg(1 << 10)
    ->Arg(1 << 12)
    ->Arg(1 << 14)
    ->Arg(19000)
    ->Unit(benchmark::kMillisecond);

void BM_DecideOversized(benchmark::State& state) {
  const std::string text = Chain(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(Rules().DecideSubject("bash", false, text));
}
BENCHMARK(BM_DecideOversized);

}  // namespace
