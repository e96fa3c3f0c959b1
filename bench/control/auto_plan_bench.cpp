// The auto-plan score of a 100 KB request beside one lower-casing pass over it: the
// keyword and pattern checks run before every visible turn and must stay a small
// multiple of reading the text once.
#include <benchmark/benchmark.h>

#include <string>

#include "base/strings.h"
#include "control/auto_plan.h"

namespace {

using namespace kestrune;

std::string HundredKilobytes() {
  std::string text;
  while (text.size() < 100 * 1024) text += "Please look at the Loader in pkg/loader.go and Tidy it a little; ";
  return text;
}

void BM_AutoPlanScore(benchmark::State& state) {
  const std::string text = HundredKilobytes();
  for (auto _ : state) benchmark::DoNotOptimize(control::autoPlanScore(text));
}
BENCHMARK(BM_AutoPlanScore);

void BM_LowerCase(benchmark::State& state) {
  const std::string text = HundredKilobytes();
  for (auto _ : state) benchmark::DoNotOptimize(strings::ToLower(text));
}
BENCHMARK(BM_LowerCase);

}  // namespace
