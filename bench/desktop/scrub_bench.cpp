// Cleaning a crash stack with all ten rules at 16, 64 and 256 KiB: the time per byte
// stays flat as the stack grows, so the cost is linear in its size.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/core/scrub.h"

namespace kestrune::desktop {
namespace {

// A stack of the size asked, with something for every rule in each block of lines.
std::string Stack(size_t size) {
  const std::string block =
      "goroutine 7 [running]:\n"
      "  at refresh (/home/ann/src/kestrune/bots/refresh.cpp:120) for ann.lee@mail.example.org\n"
      "  Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345 password = \"correct horse battery\"\n"
      "  OPENAI_API_KEY sk-proj-abcdefghijklmnopqrstuv eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln\n"
      "  digest 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
      "  blob QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5eg==\n"
      "  id abcdefghijklmnopqrstuvwxyz_abcdefghijklmnopqrstuvwxyz-0123\n";
  std::string out;
  while (out.size() < size) out += block;
  out.resize(size);
  return out;
}

void BM_ScrubSensitiveText(benchmark::State& state) {
  std::string stack = Stack(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ScrubSensitiveText(stack));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stack.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScrubSensitiveText)->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10)->Complexity(benchmark::oN);

}  // namespace
}  // namespace kestrune::desktop
