// The unified diff of two 10,000-line files with 1% of the lines changed, by our
// Myers diff and renderer, beside GNU `diff -u` run on the same files (process
// start included, as a caller shelling out would pay it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "diff/change.h"
#include "diff/myers.h"
#include "fileutil/test_util.h"

namespace {

using kestrune::fileutil::testing::TempDir;
using kestrune::fileutil::testing::WriteFileOrDie;

struct Pair {
  std::string old_text, new_text;
};

const Pair& Files() {
  static const Pair pair = [] {
    std::mt19937 rng(7);
    Pair p;
    for (int i = 0; i < 10000; ++i) {
      std::string line =
          "line " + std::to_string(i) + " of the file with some text " + std::to_string(rng() % 1000);
      p.old_text += line + "\n";
      if (i % 100 == 50) {
        p.new_text += line + " changed\n";
      } else {
        p.new_text += line + "\n";
      }
    }
    return p;
  }();
  return pair;
}

void BM_MyersUnified(benchmark::State& state) {
  const Pair& p = Files();
  size_t bytes = 0;
  for (auto _ : state) {
    auto edits = kestrune::diff::LineEdits(p.old_text, p.new_text);
    auto out = kestrune::diff::ToUnified("a/f", "b/f", p.old_text, edits, 3);
    if (!out) state.SkipWithError("render failed");
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["diff_bytes"] = static_cast<double>(bytes);
}

void BM_GnuDiffU(benchmark::State& state) {
  const Pair& p = Files();
  TempDir tmp;
  WriteFileOrDie(tmp.Join("old"), p.old_text);
  WriteFileOrDie(tmp.Join("new"), p.new_text);
  const std::string cmd =
      "diff -u '" + tmp.Join("old") + "' '" + tmp.Join("new") + "' > '" + tmp.Join("out") + "'";
  for (auto _ : state) {
    int rc = std::system(cmd.c_str());
    if (rc != 256) state.SkipWithError("diff -u failed");  // exit status 1: files differ
  }
}

BENCHMARK(BM_MyersUnified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GnuDiffU)->Unit(benchmark::kMillisecond);

}  // namespace
