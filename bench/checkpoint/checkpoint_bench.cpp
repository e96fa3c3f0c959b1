// Writer calls within one turn: every snapshot and every resolved receipt rewrites
// the whole turn file, so one call costs time linear in the calls made before it in
// the turn. Run with the turn already holding N calls, to show the growth per call,
// and with the real durable writes (fsync) against encoding alone.
#include <benchmark/benchmark.h>

#include <filesystem>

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
BENCHMARK(BM_WriterCallInTurn)->Arg(0)->Arg(64)->Arg(256)->Arg(1024)->Iterations(32)->Unit(benchmark::kMillisecond);

// The encoding share of one rewrite: a turn of N snapshots and N receipts.
void BM_MarshalTurn(benchmark::State& state) {
  Checkpoint cp;
  for (int i = 0; i < state.range(0); i++) {
    cp.files.push_back({"src/file" + std::to_string(i) + ".go", std::string(2000, 'x'), std::nullopt, 0, 0644});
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

}  // namespace
}  // namespace kestrune::checkpoint
