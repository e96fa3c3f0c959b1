// A job's output writes in 1 KiB chunks (job lock, activity time, bounded tail, log
// write) beside the same chunks written straight to a file: the ratio is what the
// manager adds to every byte a background command prints.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fileutil/test_util.h"
#include "jobs/manager.h"
#include "jobs/test_util.h"

namespace {

using kestrune::fileutil::testing::TempDir;
namespace jobs = kestrune::jobs;

const std::string kChunk(1024, 'x');

void BM_JobOutputWrite(benchmark::State& state) {
  TempDir tmp;
  auto manager = jobs::NewManager(nullptr, {jobs::WithTempRootParent(tmp.path())});
  auto gate = std::make_shared<jobs::DoneSignal>();
  jobs::testing::WriterTap tap;
  auto job = manager->Start("bash", "bench", tap.Job(gate));
  auto out = tap.WaitWriter();
  if (!out) {
    state.SkipWithError("job did not start");
    return;
  }
  for (auto _ : state) out->Write(kChunk);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk.size()));
  gate->Close();
  (void)jobs::testing::WaitSettled(job);
}

void BM_RawFileWrite(benchmark::State& state) {
  TempDir tmp;
  const std::string path = tmp.Join("raw.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    if (::write(fd, kChunk.data(), kChunk.size()) != static_cast<ssize_t>(kChunk.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk.size()));
}

BENCHMARK(BM_JobOutputWrite);
BENCHMARK(BM_RawFileWrite);

}  // namespace
