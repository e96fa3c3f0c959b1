// Splitting a long reply into QQ pieces, beside a plain copy of the same bytes: texts
// of 1 MiB and 4 MiB without break marks and with a line break every 80 bytes. The
// 4 MiB case must stay within 4.5 times the 1 MiB case (the split is linear) and
// within ten times the copy.
#include <benchmark/benchmark.h>

#include <string>

#include "bot/qq/qq.h"

namespace kestrune::bot::qq {
namespace {

std::string Text(size_t bytes, bool breaks) {
  if (!breaks) return std::string(bytes, 'x');
  const std::string line = std::string(79, 'y') + "\n";
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  text.resize(bytes);
  return text;
}

void BM_Split(benchmark::State& state) {
  const std::string text = Text(static_cast<size_t>(state.range(0)) << 20, state.range(1) != 0);
  for (auto _ : state) {
    auto pieces = splitQQMessage(text, kMessageLimit);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Copy(benchmark::State& state) {
  const std::string text = Text(static_cast<size_t>(state.range(0)) << 20, state.range(1) != 0);
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Arguments: MiB, then 1 for a line break every 80 bytes.
BENCHMARK(BM_Split)->ArgsProduct({{1, 4}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy)->ArgsProduct({{1, 4}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::bot::qq
