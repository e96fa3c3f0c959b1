// AtomicWriteFile beside a bare open, write, fsync, rename of the same bytes: the
// ratio of the two is the cost of the durable write's extra steps (hidden temporary
// name, lock, mode, a look for dead writers' leftovers in its few possible names).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fileutil/atomic_write.h"
#include "fileutil/strict_write.h"
#include "fileutil/test_util.h"

namespace {

using kestrune::fileutil::testing::TempDir;

void BM_AtomicWriteFile(benchmark::State& state) {
  TempDir tmp;
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  const std::string path = tmp.Join("target");
  for (auto _ : state) {
    if (kestrune::fileutil::AtomicWriteFile(path, data, 0600)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AtomicWriteFileStrict(benchmark::State& state) {
  TempDir tmp;
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  const std::string path = tmp.Join("target");
  for (auto _ : state) {
    if (kestrune::fileutil::AtomicWriteFileStrict(path, data, 0600)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BareWriteFsyncRename(benchmark::State& state) {
  TempDir tmp;
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  const std::string path = tmp.Join("target");
  const std::string tmp_path = tmp.Join("target.tmp");
  for (auto _ : state) {
    int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp_path.c_str(), path.c_str()) != 0) {
      state.SkipWithError("bare write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_AtomicWriteFile)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_AtomicWriteFileStrict)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_BareWriteFsyncRename)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
