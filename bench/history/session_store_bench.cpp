// The session store's two costs that matter: the periodic snapshot save of an
// unchanged 10,000-message session (the fast path, which must not touch the file
// system: the session directory is replaced by a plain file, so any file call would
// fail the save), and a full save of a ~20 MB transcript beside one strict atomic
// write of the same bytes (the difference is encoding, the digest, the sidecar
// revision and, for the checked save, reading the file on disk and comparing it
// with the new encoding); and, on a ~200 MB transcript, the snapshot save after one
// appended message beside appending and syncing that message's bytes alone, and
// beside that append with the sidecar's replacement. The files are under $TMPDIR
// (or /tmp): on a disk, or on /dev/shm to see the costs other than the syncs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agent/store/branch_meta.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_io.h"
#include "big_session.h"
#include "fileutil/atomic_write.h"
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

// The encoding a whole save writes: with the strict write of its bytes, most of
// the whole save's cost.
void BM_EncodeBigSession(benchmark::State& state) {
  agent::Messages messages = makeBigSession()->Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(agent::encodeSessionMessages(messages));
}
BENCHMARK(BM_EncodeBigSession)->Unit(benchmark::kMillisecond);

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

// The appended message and its bytes as the transcript holds them.
provider::Message oneMoreMessage() {
  provider::Message m;
  m.role = "user";
  m.content = "one more " + std::string(kestrune::bench::kBigBytes, 'z');
  return m;
}

void BM_SnapshotSaveAfterAppend200MB(benchmark::State& state) {
  TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  auto s = kestrune::bench::makeSession(10 * kestrune::bench::kBigMessages, kestrune::bench::kBigBytes);
  if (agent::SaveSnapshot(*s, path)) return state.SkipWithError("save failed");
  provider::Message m = oneMoreMessage();
  for (auto _ : state) {
    s->Add(m);
    if (agent::SaveSnapshot(*s, path)) return state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SnapshotSaveAfterAppend200MB)->Unit(benchmark::kMillisecond);

// The floor: the same message's bytes appended to a file as long, and synced.
void BM_AppendAndSyncSameBytes200MB(benchmark::State& state) {
  TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  {
    auto s = kestrune::bench::makeSession(10 * kestrune::bench::kBigMessages, kestrune::bench::kBigBytes);
    if (fileutil::AtomicWriteFileStrict(path, *agent::encodeSessionMessages(s->Snapshot()), 0600))
      return state.SkipWithError("write failed");
  }
  std::string line = *agent::encodeSessionMessages({oneMoreMessage()});
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("open failed");
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendAndSyncSameBytes200MB)->Unit(benchmark::kMillisecond);

// What a save that keeps the sidecar's revision cannot go below: the same append
// and sync, and beside it (on a thread, as the store does) a sidecar of the same
// size replaced the everyday atomic way (a new file written and synced, renamed
// over the old one). On a file system where a new file and its sync cost as much
// as the append's, this is about twice the floor above.
void BM_AppendSyncAndSidecarReplace200MB(benchmark::State& state) {
  TempDir tmp;
  std::string path = tmp.Join("s.jsonl");
  {
    auto s = kestrune::bench::makeSession(10 * kestrune::bench::kBigMessages, kestrune::bench::kBigBytes);
    if (agent::SaveSnapshot(*s, path)) return state.SkipWithError("save failed");
  }
  const std::string meta_path = agent::BranchMetaPath(path);
  const std::string meta = fileutil::testing::ReadFileOrDie(meta_path);
  std::string line = *agent::encodeSessionMessages({oneMoreMessage()});
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("open failed");
    Result<fileutil::PreparedAtomicWrite> prepared = Fail(Error::New("not prepared"));
    std::thread sidecar([&] { prepared = fileutil::PreparedAtomicWrite::Prepare(meta_path, meta, 0600); });
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    sidecar.join();
    if (!ok || !prepared || prepared->Commit()) return state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_AppendSyncAndSidecarReplace200MB)->Unit(benchmark::kMillisecond);

}  // namespace
