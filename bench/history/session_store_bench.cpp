// The session store's two costs that matter: the periodic snapshot save of an
// unchanged 10,000-message session (the fast path, which must not touch the file
// system: the session directory is replaced by a plain file, so any file call would
// fail the save), and a full save of a ~20 MB transcript beside one strict atomic
// write of the same bytes (the difference is encoding, the digest, the sidecar
// revision and, for the checked save, reading the file on disk and comparing it
// with the new encoding).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "big_session.h"
#include "fileutil/strict_write.h"
#include "fileutil/test_util.h"

namespace {

using namespace kestrune;
using kestrune::bench::makeBigSession;
using kestrune::bench::makeSession;
using kestrune::fileutil::testing::TempDir;

void BM_SnapshotFastPath(benchmark::State& state) {
  TempDir tmp;
  std::string dir = tmp.Join("sessions");
  std::string path = dir + "/s.jsonl";
  auto s = makeSession(10000, 100);
  if (agent::SaveSnapshot(*s, path)) return state.SkipWithError("first save failed");
  std::filesystem::remove_all(dir);
  fileutil::testing::WriteFileOrDie(dir, "");
  for (auto _ : state) {
    if (agent::SaveSnapshot(*s, path)) return state.SkipWithError("the fast path touched the file system");
  }
}
BENCHMARK(BM_SnapshotFastPath);

void BM_FullSave(benchmark::State& state) {
  TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  auto s = makeBigSession();
  for (auto _ : state) {
    if (agent::Save(*s, path)) return state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(agent::encodeSessionMessages(s->Snapshot())->size()));
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMillisecond);

void BM_CheckedSaveAfterAppend(benchmark::State& state) {
  TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  auto s = makeBigSession();
  if (agent::Save(*s, path)) return state.SkipWithError("save failed");
  provider::Message m;
  m.role = "user";
  m.content = "one more";
  for (auto _ : state) {
    s->Add(m);
    if (agent::SaveSnapshot(*s, path)) return state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_CheckedSaveAfterAppend)->Unit(benchmark::kMillisecond);

void BM_StrictWriteSameBytes(benchmark::State& state) {
  TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  std::string data = *agent::encodeSessionMessages(makeBigSession()->Snapshot());
  for (auto _ : state) {
    if (fileutil::AtomicWriteFileStrict(path, data, 0600)) return state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_StrictWriteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
