// Coverage feedback for libFuzzer from a g++ build. g++ instruments each basic block
// with a call to __sanitizer_cov_trace_pc (-fsanitize-coverage=trace-pc), which
// today's libFuzzer no longer reads; the link redirects those calls here
// (-Wl,--wrap=__sanitizer_cov_trace_pc), and each block's address lands in a table
// of 8-bit counters that libFuzzer does read. Comparisons reach libFuzzer directly
// through -fsanitize-coverage=trace-cmp. This file itself is not instrumented.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

constexpr size_t kCounters = size_t{1} << 16;
uint8_t counters[kCounters];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} register_counters;

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}
