// One durable write of a small file into an empty directory and into one that holds
// 100,000 other files, among them many that look like temporary files of the
// target: the two costs per write must be the same, since a write looks for the
// leftovers of dead writers by their few possible names and never lists the
// directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "fileutil/atomic_write.h"
#include "fileutil/root_strict.h"
#include "fileutil/strict_write.h"
#include "fileutil/test_util.h"

namespace {

namespace fu = kestrune::fileutil;
using fu::testing::TempDir;

// The directories live for the whole program, so 100,000 files are made once.
const std::string& DirWith(int64_t files) {
  static std::unique_ptr<TempDir> empty, crowded;
  std::unique_ptr<TempDir>& dir = files == 0 ? empty : crowded;
  if (!dir) {
    dir = std::make_unique<TempDir>();
    for (int64_t i = 0; i < files; ++i) {
      // Every tenth name has a target's temporary pattern, as a user's file might.
      std::string name =
          i % 10 == 0 ? kestrune::Sprintf("target.tmp-%032x", i) : kestrune::Sprintf("file-%06d", i);
      int fd = ::open(dir->Join(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }
  return dir->path();
}

void BM_WriteBesideFiles(benchmark::State& state, const char* mode) {
  const std::string& dir = DirWith(state.range(0));
  const std::string data(4096, 'x');
  const std::string m = mode;
  auto root = fu::Root::Open(dir);
  if (!root) {
    state.SkipWithError("open root failed");
    return;
  }
  for (auto _ : state) {
    kestrune::Error err;
    if (m == "atomic") err = fu::AtomicWriteFile(dir + "/target", data, 0600);
    if (m == "strict") err = fu::AtomicWriteFileStrict(dir + "/target", data, 0600);
    if (m == "rooted") err = fu::AtomicWriteFileRootStrict(&*root, "target", data, 0600).err;
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.counters["files"] = static_cast<double>(state.range(0));
}

BENCHMARK_CAPTURE(BM_WriteBesideFiles, atomic, "atomic")->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteBesideFiles, strict, "strict")->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteBesideFiles, rooted, "rooted")->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
