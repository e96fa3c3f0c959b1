// A "**" glob over a tree of 100,000 entries that matches few of them, so the whole
// tree is walked (the 1000-result cap never stops it early); and the same glob with
// a forbidden root inside the tree beside its floor, find(1) pruning that root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "proc/command.h"
#include "tool/builtin/glob_tool.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 100, kSubs = 10, kFiles = 99;  // 100 + 1,000 directories, 99,000 files

struct Tree {
  std::string root;
  std::string forbidden;  // one of the top directories
  std::string find;
  Tree() {
    char tmpl[] = "/tmp/kestrune-glob-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (int d = 0; d < kDirs; ++d) {
      for (int s = 0; s < kSubs; ++s) {
        const std::string dir = root + "/d" + std::to_string(d) + "/s" + std::to_string(s);
        fs::create_directories(dir);
        for (int f = 0; f < kFiles; ++f) {
          const std::string name = dir + "/f" + std::to_string(f) + (f == 7 ? "_test.go" : ".txt");
          int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd < 0) std::abort();
          ::close(fd);
        }
      }
    }
    forbidden = root + "/d50";
    auto found = proc::LookPath("find", Getenv("PATH").value_or(""));
    if (found) find = *found;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Tree& tree() {
  static Tree t;
  return t;
}

void BM_DoubleStarGlob(benchmark::State& state) {
  const Tree& t = tree();
  auto glob = NewGlob(t.root, nullptr, {});
  for (auto _ : state) {
    auto result = glob->Execute(Context::Background(), R"({"pattern":"**/*_test.go"})");
    if (result.err) return state.SkipWithError(result.err.Text().c_str());
    benchmark::DoNotOptimize(result.text);
  }
  state.SetItemsProcessed(state.iterations() * (kDirs + kDirs * kSubs * (1 + kFiles)));
}
BENCHMARK(BM_DoubleStarGlob)->Unit(benchmark::kMillisecond);

size_t lines(const std::string& text) {
  return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1;
}

void BM_DoubleStarGlobForbidden(benchmark::State& state) {
  const Tree& t = tree();
  auto glob = NewGlob(t.root, nullptr, {t.forbidden});
  size_t found = 0;
  for (auto _ : state) {
    auto result = glob->Execute(Context::Background(), R"({"pattern":"**/*_test.go"})");
    if (result.err) return state.SkipWithError(result.err.Text().c_str());
    found = lines(result.text);
  }
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_DoubleStarGlobForbidden)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: find(1) leaving out the same root, its process start included.
void BM_FindForbiddenFloor(benchmark::State& state) {
  const Tree& t = tree();
  if (t.find.empty()) return state.SkipWithError("find is not installed");
  size_t found = 0;
  for (auto _ : state) {
    proc::Command find(
        Context::Background(), t.find,
        {t.root, "-path", t.forbidden, "-prune", "-o", "-type", "f", "-name", "*_test.go", "-print"});
    auto out = find.Output();
    found = std::count(out.output.begin(), out.output.end(), '\n');
  }
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_FindForbiddenFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrune::tool::builtin
