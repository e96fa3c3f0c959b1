// The chat's cross-project search over a tree of 20,000 files (1 GiB in all) with no
// match, by the walk a machine without rg gets and by rg itself: the walk must stay
// inside the command's 8-second budget and within ten times rg's time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "bot/project_index.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::bot {
namespace {

constexpr int kFiles = 20000;
constexpr size_t kTreeBytes = size_t{1} << 30;

// Made once for both benchmarks: 100 folders of 200 files of prose-like lines.
const std::string& Tree() {
  static fileutil::testing::TempDir* tmp = new fileutil::testing::TempDir();
  static const std::string root = [] {
    const std::string r = tmp->Join("tree");
    const size_t per_file = kTreeBytes / kFiles;
    std::string line = "The quick brown fox jumps over the lazy dog while 42 Parsers tokenize input; ";
    std::string body;
    while (body.size() + line.size() + 1 <= per_file) body += line + "\n";
    body.resize(per_file, 'x');
    for (int i = 0; i < kFiles; ++i) {
      const std::string dir = r + "/d" + std::to_string(i / 200);
      if (i % 200 == 0) std::filesystem::create_directories(dir);
      std::ofstream(dir + "/f" + std::to_string(i) + ".txt", std::ios::binary) << body;
    }
    return r;
  }();
  return root;
}

std::vector<BotProjectEntry> Projects() { return {BotProjectEntry{"p1", "tree", Tree(), {}}}; }

void BM_SearchFallbackNoMatch(benchmark::State& state) {
  const auto projects = Projects();
  for (auto _ : state) {
    auto found = SearchBotProjectsFallback(Context(), projects, {Tree()}, 20, "zzq-not-there");
    if (!found || !found->empty()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTreeBytes));
}
BENCHMARK(BM_SearchFallbackNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SearchRGNoMatch(benchmark::State& state) {
  auto rg = proc::LookPath("rg", Getenv("PATH").value_or(""));
  if (!rg) {
    state.SkipWithError("rg is not on the search path");
    return;
  }
  const auto projects = Projects();
  for (auto _ : state) {
    auto found = SearchBotProjectsWithRG(Context(), *rg, projects, "zzq-not-there", {Tree()}, 20);
    if (!found || !found->empty()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTreeBytes));
}
BENCHMARK(BM_SearchRGNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kestrune::bot
