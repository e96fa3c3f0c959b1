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

// A runner followed by many words of one shape, up to 64 KiB: each word is looked at
// as a program, as the text it carries and for the options that follow it, and each
// must cost the same however many came before. The shapes: quoted shell text,
// interpreters, global options that take a value, a long option cluster.
constexpr const char* kRunnerShapes[][2] = {
    {"sudo", " 'x y'"}, {"sudo", " perl"}, {"sudo", " git -C"}, {"xargs", " -0"}, {"sudo", " -cccccccc"}};

std::string RunnerWords(int shape, size_t bytes) {
  std::string text = kRunnerShapes[shape][0];
  std::string_view word = kRunnerShapes[shape][1];
  while (text.size() + word.size() < bytes) text += word;
  return text;
}

void BM_DecideRunnerWords(benchmark::State& state) {
  const std::string text = RunnerWords(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(Rules().DecideSubject("bash", false, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecideRunnerWords)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1 << 12, 1 << 14, 64 * 1024 - 16}})
    ->Unit(benchmark::kMillisecond);

void BM_DecideOversized(benchmark::State& state) {
  const std::string text = Chain(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(Rules().DecideSubject("bash", false, text));
}
BENCHMARK(BM_DecideOversized);

}  // namespace
