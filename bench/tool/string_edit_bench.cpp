// The old-string search of edit_file on a 100k-line file with a 40-line old text:
// an exact std::string::find is the yardstick; the tolerant search runs only when
// there is no exact match, once when the text matches after normalising trailing
// blanks and once when it matches in no mode at all (every mode is tried).
#include <benchmark/benchmark.h>

#include <string>

#include "tool/builtin/string_edit.h"

namespace kestrune::tool::builtin {
namespace {

constexpr int kLines = 100000;
constexpr int kOldLines = 40;
constexpr int kOldFrom = 60000;  // where the old text sits in the file

std::string line(int i) {
  return "\tvalue_" + std::to_string(i) + " := compute(input[" + std::to_string(i % 97) + "], options) // step\n";
}

struct Data {
  std::string content;
  std::string exact;     // 40 lines as they stand in the content
  std::string blanks;    // the same with trailing blanks: only a tolerant match
  std::string missing;   // matches nowhere, in no mode
};

const Data& data() {
  static const Data d = [] {
    Data out;
    for (int i = 0; i < kLines; ++i) out.content += line(i);
    for (int i = kOldFrom; i < kOldFrom + kOldLines; ++i) {
      std::string l = line(i);
      out.exact += l;
      l.insert(l.size() - 1, "  ");
      out.blanks += l;
      out.missing += "\tabsent_" + std::to_string(i) + " := nowhere()\n";
    }
    return out;
  }();
  return d;
}

void BM_ExactFind(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.content.find(d.exact));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.content.size()));
}
BENCHMARK(BM_ExactFind)->Unit(benchmark::kMicrosecond);

void BM_ExactFindMiss(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(d.content.find(d.missing));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.content.size()));
}
BENCHMARK(BM_ExactFindMiss)->Unit(benchmark::kMicrosecond);

void BM_TolerantSearch(benchmark::State& state, bool found) {
  const Data& d = data();
  const std::string& old_text = found ? d.blanks : d.missing;
  for (auto _ : state) {
    OldStringEdit edit = applyOldStringEdit(d.content, old_text, "replacement\n", false);
    if ((edit.replacements == 1) != found) state.SkipWithError("unexpected search result");
    benchmark::DoNotOptimize(edit.content);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.content.size()));
}
BENCHMARK_CAPTURE(BM_TolerantSearch, trailing_blanks_match, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TolerantSearch, no_match_in_any_mode, false)->Unit(benchmark::kMillisecond);

// The whole failure a model sees for the missing text: the search plus the
// nearest-line hint of the error message.
void BM_NotFoundMessage(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    OldStringEdit edit = applyOldStringEdit(d.content, d.missing, "replacement\n", false);
    Error err = oldStringNotFoundError("f.go", d.missing, d.content);
    benchmark::DoNotOptimize(edit.content);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_NotFoundMessage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::tool::builtin
