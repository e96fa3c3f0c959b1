// The full evidence transcript of a 10,000-entry conversation beside one plain
// concatenation of the same entries: rendering, cutting and choosing the lines under
// the budgets must stay a small multiple of merely copying the text once.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "guardian/transcript.h"

namespace {

using namespace kestrune;

std::vector<guardian::TranscriptEntry> TenThousandEntries() {
  std::vector<guardian::TranscriptEntry> entries;
  entries.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    const char* kind = i % 3 == 0 ? "user" : i % 3 == 1 ? "assistant" : "tool";
    entries.push_back({kind, "entry " + std::to_string(i) + ": " + std::string(200, 'a' + i % 26)});
  }
  return entries;
}

void BM_FormatTranscript(benchmark::State& state) {
  const auto entries = TenThousandEntries();
  for (auto _ : state) benchmark::DoNotOptimize(guardian::FormatTranscript(entries));
}
BENCHMARK(BM_FormatTranscript);

void BM_ConcatenateEntries(benchmark::State& state) {
  const auto entries = TenThousandEntries();
  for (auto _ : state) {
    std::string out;
    for (const auto& e : entries) {
      out += e.kind;
      out += ": ";
      out += e.text;
      out += '\n';
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConcatenateEntries);

}  // namespace
