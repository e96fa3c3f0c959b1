// copyDir of a skill-sized tree at the limits (about 4,000 entries, 20 MiB) beside
// `cp -a` of the same tree: the ratio is the cost of the checks (two passes, the
// identity of every file before and after its copy) and of syncing every file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "fileutil/test_util.h"
#include "installsource/copy_dir.h"

namespace {

using kestrune::fileutil::testing::TempDir;
using kestrune::fileutil::testing::WriteFileOrDie;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 39;
constexpr size_t kFileBytes = 5300;  // 3,900 files: just under 20 MiB

void BuildTree(const std::string& root) {
  const std::string data(kFileBytes, 'x');
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kFilesPerFolder; ++f) WriteFileOrDie(dir + "/f" + std::to_string(f) + ".md", data);
  }
}

void Remove(const std::string& path) {
  const std::string cmd = "rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_CopyDir(benchmark::State& state) {
  TempDir src, dst;
  BuildTree(src.path());
  const std::string out = dst.Join("out");
  for (auto _ : state) {
    if (kestrune::installsource::copyDir(src.path(), out)) state.SkipWithError("copy failed");
    state.PauseTiming();
    Remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFolders * kFilesPerFolder * kFileBytes);
}

void BM_CpA(benchmark::State& state) {
  TempDir src, dst;
  BuildTree(src.path());
  const std::string out = dst.Join("out");
  const std::string cmd = "cp -a '" + src.path() + "' '" + out + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    Remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFolders * kFilesPerFolder * kFileBytes);
}

BENCHMARK(BM_CopyDir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond);

}  // namespace
