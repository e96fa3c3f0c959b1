// Attribution of a long session (20,000 receipts on 5,000 files) beside one plain
// walk that only files each receipt under its path, the floor of any attribution;
// and the hunks of a change of about 2,000 lines beside the diff alone, which is
// what hunk building adds its decoding, ids and parsing to.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "checkpoint/records.h"
#include "diff/change.h"
#include "provenance/attribution.h"
#include "provenance/hunks.h"

namespace kestrune::provenance {
namespace {

constexpr int kFiles = 5000;
constexpr int kReceipts = 20000;
constexpr int kReceiptsPerTurn = 200;

std::string FileName(int i) {
  return "src/pkg" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".go";
}

checkpoint::WriteReceipt Receipt(int i, int64_t turn) {
  checkpoint::WriteReceipt r;
  r.receipt_id = "receipt-" + std::to_string(i);
  r.call_id = "call-" + std::to_string(i);
  r.tool = "edit_file";
  r.path = FileName(i % kFiles);
  r.paths = {r.path};
  r.turn = turn;
  r.origin = "agent";
  r.outcome = "succeeded";
  r.operation = "update";
  r.complete = r.succeeded = r.changed = true;
  r.after = checkpoint::fingerprintBytes("after " + std::to_string(i));
  return r;
}

struct Session {
  checkpoint::JournalView journal;
  std::map<std::string, CurrentObservation> current;
};

const Session& LongSession() {
  static const Session session = [] {
    Session s;
    s.journal.session_id = "session-1";
    s.journal.root = "/ws";
    for (int i = 0; i < kReceipts; ++i) {
      if (i % kReceiptsPerTurn == 0) s.journal.turns.emplace_back().turn = i / kReceiptsPerTurn;
      checkpoint::Checkpoint& cp = s.journal.turns.back();
      if (i < kFiles) {
        checkpoint::FileSnap snap;
        snap.path = FileName(i);
        snap.content = "package pkg\n\nfunc F" + std::to_string(i) + "() {}\n";
        cp.files.push_back(std::move(snap));
      }
      cp.receipts.push_back(Receipt(i, cp.turn));
    }
    for (int i = 0; i < kFiles; ++i) {
      // The last receipt of file i was receipt i + 15000.
      s.current[FileName(i)] = {"present",
                                checkpoint::fingerprintBytes("after " + std::to_string(i + 15000))};
    }
    return s;
  }();
  return session;
}

void BM_ClassifyObserved(benchmark::State& state) {
  const Session& s = LongSession();
  for (auto _ : state) benchmark::DoNotOptimize(ClassifyObserved(s.current, {}, s.journal));
  state.SetItemsProcessed(state.iterations() * kReceipts);
}
BENCHMARK(BM_ClassifyObserved)->Unit(benchmark::kMillisecond);

void BM_PlainReceiptWalk(benchmark::State& state) {
  const Session& s = LongSession();
  for (auto _ : state) {
    std::map<std::string, const checkpoint::WriteReceipt*, std::less<>> latest;
    for (const auto& cp : s.journal.turns) {
      for (const auto& r : cp.receipts) latest[r.path] = &r;
    }
    benchmark::DoNotOptimize(latest);
  }
  state.SetItemsProcessed(state.iterations() * kReceipts);
}
BENCHMARK(BM_PlainReceiptWalk)->Unit(benchmark::kMillisecond);

// A 4,000-line file whose middle 1,000 lines the agent rewrote: 2,000 changed
// lines, just inside what the diff renders.
struct Rewrite {
  std::string before, after;
  FileState file;
};

const Rewrite& LargeRewrite() {
  static const Rewrite rewrite = [] {
    Rewrite r;
    for (int i = 0; i < 4000; ++i) {
      const std::string line = "\tvalue" + std::to_string(i) + " := compute(" + std::to_string(i) + ")\n";
      r.before += line;
      r.after += i >= 1000 && i < 2000
                     ? "\tvalue" + std::to_string(i) + " := cached(" + std::to_string(i) + ")\n"
                     : line;
    }
    r.file.path = "src/big.go";
    r.file.hunk_eligible = true;
    r.file.earliest_before = checkpoint::FileSnap{r.file.path, r.before, {}, 0, 0644};
    r.file.current = checkpoint::fingerprintBytes(r.after);
    return r;
  }();
  return rewrite;
}

void BM_BuildHunks(benchmark::State& state) {
  const Rewrite& r = LargeRewrite();
  const SnapshotScope scope{"root-0123456789abcdef0123456789abcdef", "session-1", 1, 1};
  for (auto _ : state) {
    HunkResult result = BuildHunks(scope, r.before, r.file, r.after);
    if (result.file_level || result.hunks.empty()) state.SkipWithError("no hunks");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_BuildHunks)->Unit(benchmark::kMillisecond);

void BM_BuildWithOptionsAlone(benchmark::State& state) {
  const Rewrite& r = LargeRewrite();
  diff::BuildOptions options{3, "before/src/big.go", "current/src/big.go", "preview"};
  for (auto _ : state) {
    diff::Change c = diff::BuildWithOptions("src/big.go", r.before, r.after, "modify", options);
    if (c.hunks == 0) state.SkipWithError("no diff");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_BuildWithOptionsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::provenance
