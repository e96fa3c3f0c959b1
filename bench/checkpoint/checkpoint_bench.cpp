// Writer calls within one turn: each appends its snapshot and receipt to the turn
// file, so a call should cost the same however many calls the turn already holds.
// Run with the turn already holding N calls, to show the cost per call stays flat;
// the encoding of a whole turn, as a turn begin still writes it; and a turn of 100
// writer calls on 32 KB files, and its rewind, beside the floor of copying those
// files durably.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "checkpoint/store.h"
#include "fileutil/test_util.h"

namespace kestrune::checkpoint {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

EditReceipt Edit(const diff::Change& change) {
  EditReceipt edit;
  edit.call_id = "call-" + change.correlation;
  edit.tool = "edit_file";
  edit.change = change;
  edit.succeeded = true;
  return edit;
}

// One writer call: snapshot, write, resolve.
void WriterCall(Store& store, const std::string& ws, int n) {
  std::string name = "f" + std::to_string(n % 50) + ".txt";
  std::string old_text = "v" + std::to_string(n) + "\n";
  WriteFileOrDie(ws + "/" + name, old_text);
  diff::Change change = diff::Build(name, old_text, "next\n", "modify");
  change.correlation = "corr-" + std::to_string(n);
  if (store.SnapshotChecked(change)) std::abort();
  WriteFileOrDie(ws + "/" + name, "next\n");
  if (store.ResolveWriteReceipt(Edit(change)).err) std::abort();
}

void BM_WriterCallInTurn(benchmark::State& state) {
  TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::filesystem::create_directories(ws);
  auto store = Store::NewWithTranscriptAndLease(tmp.Join("s.ckpt"), ws, "", nullptr);
  if (store->BeginLeaseHeld(0, "bench", 0)) std::abort();
  int n = 0;
  for (; n < state.range(0); n++) WriterCall(*store, ws, n);
  for (auto _ : state) WriterCall(*store, ws, n++);
  state.counters["calls_in_turn"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WriterCallInTurn)
    ->Arg(0)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(32)
    ->Unit(benchmark::kMillisecond);

// The encoding share of one rewrite: a turn of N snapshots and N receipts.
void BM_MarshalTurn(benchmark::State& state) {
  Checkpoint cp;
  for (int i = 0; i < state.range(0); i++) {
    cp.files.push_back(
        {"src/file" + std::to_string(i) + ".go", std::string(2000, 'x'), std::nullopt, 0, 0644});
    WriteReceipt r;
    r.receipt_id = "receipt-0123456789abcdef0123456789abcdef";
    r.call_id = "call";
    r.tool = "edit_file";
    r.path = cp.files.back().path;
    r.after = fingerprintBytes("x");
    cp.receipts.push_back(r);
  }
  for (auto _ : state) benchmark::DoNotOptimize(MarshalCheckpoint(cp));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MarshalTurn)->RangeMultiplier(4)->Range(16, 1024)->Complexity(benchmark::oN);

constexpr int kTurnFiles = 100;
constexpr size_t kTurnFileSize = 32 * 1024;

std::string TurnFileName(int i) {
  return "src/file" + std::to_string(i) + ".txt";
}

// A workspace of kTurnFiles text files of kTurnFileSize bytes each.
void FillWorkspace(const std::string& ws) {
  std::filesystem::create_directories(ws + "/src");
  for (int i = 0; i < kTurnFiles; i++) {
    std::string text(kTurnFileSize, 'a' + static_cast<char>(i % 26));
    for (size_t at = 63; at < text.size(); at += 64) text[at] = '\n';
    WriteFileOrDie(ws + "/" + TurnFileName(i), text);
  }
}

// Whatever the setup left for the disk to write is written before the clock runs,
// so that neither measure pays for the other's preparation.
void SettleDisk(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd)) std::abort();
  ::close(fd);
}

// The writers' changes of the turn below and their reports: the caller's, made
// before the calls.
std::vector<EditReceipt> TurnEdits(const std::string& ws) {
  std::vector<EditReceipt> edits;
  for (int i = 0; i < kTurnFiles; i++) {
    std::string name = TurnFileName(i);
    std::string old_text = fileutil::testing::ReadFileOrDie(ws + "/" + name);
    diff::Change change = diff::Build(name, old_text, old_text + "next\n", "modify");
    change.correlation = "corr-" + std::to_string(i);
    edits.push_back(Edit(change));
  }
  return edits;
}

void RunTurnOf100Files(Store& store, const std::string& ws, const std::vector<EditReceipt>& edits) {
  if (store.BeginLeaseHeld(0, "bench", 0)) std::abort();
  for (const EditReceipt& edit : edits) {
    if (store.SnapshotChecked(edit.change)) std::abort();
    WriteFileOrDie(ws + "/" + edit.change.path, edit.change.new_text);
    if (store.ResolveWriteReceipt(edit).err) std::abort();
  }
}

// One checkpointed turn in which each of kTurnFiles writer calls rewrites its own
// file: the snapshot before, the writer's plain write, the receipt after. Making and
// removing the workspace are not measured.
void BM_TurnOf100Files(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempDir>();
    std::string ws = tmp->Join("ws");
    FillWorkspace(ws);
    auto store = Store::NewWithTranscriptAndLease(tmp->Join("s.ckpt"), ws, "", nullptr);
    std::vector<EditReceipt> edits = TurnEdits(ws);
    SettleDisk(ws);
    state.ResumeTiming();
    RunTurnOf100Files(*store, ws, edits);
    state.PauseTiming();
    store.reset();
    edits.clear();
    tmp.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TurnOf100Files)->Unit(benchmark::kMillisecond)->MinTime(2);

// The rewind of the turn above: every file is written back to its content before
// the turn. The turn itself is made, unmeasured, before each rewind.
void BM_RewindOf100Files(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tmp = std::make_unique<TempDir>();
    std::string ws = tmp->Join("ws");
    FillWorkspace(ws);
    auto store = Store::NewWithTranscriptAndLease(tmp->Join("s.ckpt"), ws, "", nullptr);
    RunTurnOf100Files(*store, ws, TurnEdits(ws));
    SettleDisk(tmp->path());
    state.ResumeTiming();
    RestoreCodeResult rewound = store->RestoreCode(0);
    if (rewound.err || rewound.written.size() != kTurnFiles) std::abort();
    state.PauseTiming();
    store.reset();
    tmp.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RewindOf100Files)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor of the turn and of its rewind: a durable copy of the same files, each written and
// synced, then the directory synced once. Each copy is removed, unmeasured, before
// the next, as the turn's workspace is.
void BM_Copy100FilesSynced(benchmark::State& state) {
  TempDir tmp;
  std::string ws = tmp.Join("ws");
  FillWorkspace(ws);
  SettleDisk(ws);
  int round = 0;
  for (auto _ : state) {
    std::string out = tmp.Join("copy" + std::to_string(round++));
    std::filesystem::create_directories(out);
    for (int i = 0; i < kTurnFiles; i++) {
      std::string bytes = fileutil::testing::ReadFileOrDie(ws + "/" + TurnFileName(i));
      int fd =
          ::open((out + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
          ::fsync(fd)) {
        std::abort();
      }
      ::close(fd);
    }
    int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir)) std::abort();
    ::close(dir);
    state.PauseTiming();
    std::filesystem::remove_all(out);
    SettleDisk(ws);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Copy100FilesSynced)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace kestrune::checkpoint
