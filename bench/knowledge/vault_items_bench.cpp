// SaveProtected and RevealProtected on a vault of 4,000 items and 8,192 events,
// beside one open and one seal of the same state in memory: every item operation
// reads, decrypts and rewrites the whole file, so that pair is its floor (the goal is
// at most 1.5 times it; VaultItemsBesideFloor times the two in turns and gives the
// ratio). Run with the vault on tmpfs (/dev/shm) and on the disk (the working
// directory). And the comparison of a capture batch whose guess differs in
// the first byte beside one differing in the last: the times should agree. CPU is
// that of every thread (sealing and opening a large state run a helper thread).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "knowledge/vault/protected_json.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

protectedVaultState itemsBenchState() {
  protectedVaultState s = newProtectedVaultState();
  const Time at = Time::Date(2026, 1, 2, 3, 4, 5, 6);
  for (size_t i = 0; i < 4000; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "protected-%032zx", i);
    protectedVaultRecord& r = (*s.items)[id];
    r.item.id = r.secret.item_id = id;
    r.item.category = "api_key";
    r.item.service = "service " + std::to_string(i);
    r.item.tags = {"ops", "deploy"};
    r.item.policy = {.local_mode = "user_first", .model_send = "ask_every_time", .epoch = 1};
    r.item.created_at = r.item.updated_at = at;
    r.secret.secret.assign(64, static_cast<char>('a' + i % 26));
  }
  for (size_t i = 0; i < 8192; ++i) {
    ProtectedAccessEvent e{"trusted_local_user", "retrieve", s.items->begin()->first, "reveal", "allowed", "",
                           "revealed", at};
    s.access_events->push_back(e);
  }
  return s;
}

// The state sealed into a vault directory below base, opened.
struct itemsBenchVault {
  std::string dir;
  std::string key = std::string(32, '\x44');
  std::unique_ptr<ProtectedVault> vault;

  explicit itemsBenchVault(const std::string& base) {
    dir = base + "/kestrune-vault-items-bench-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    (void)ensurePrivateProtectedVaultDir(dir);
    protectedVaultState s = itemsBenchState();
    std::string bytes = *sealProtectedVaultState(s, key, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(s, nullptr);
    auto root = fileutil::Root::Open(dir, fileutil::RootLinks::kRefuse);
    (void)fileutil::AtomicWriteFileRootStrict(&*root, kProtectedStateName, bytes, 0600);
    vault = std::move(*OpenProtectedVault(dir, key));
  }
  ~itemsBenchVault() {
    vault.reset();
    std::filesystem::remove_all(dir);
  }
};

std::string benchBase(int64_t where) {
  return where == 0 ? std::string("/dev/shm") : std::filesystem::current_path().string();
}

ProtectedAccessContext benchAccess(std::string_view purpose) {
  return *NewHostVerifiedProtectedAccessContext(false, purpose);
}

void VaultItemsSealOpenFloor(benchmark::State& state) {
  const std::string key(32, '\x44');
  protectedVaultState s = itemsBenchState();
  for (auto _ : state) {
    auto sealed = sealProtectedVaultState(s, key, kProtectedVaultLimits, nullptr);
    auto opened = openProtectedVaultState(*sealed, key, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(*opened, nullptr);
  }
  clearProtectedVaultState(s, nullptr);
}
BENCHMARK(VaultItemsSealOpenFloor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void VaultItemsSave(benchmark::State& state) {
  itemsBenchVault v(benchBase(state.range(0)));
  SaveProtectedRequest request;
  request.category = "api_key";
  request.service = "bench";
  request.secret = "sk-bench-secret-value";
  for (auto _ : state) {
    ProtectedItem item;
    if (Error err = v.vault->SaveProtected(Context::Background(), benchAccess("save"), request, &item)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    // Back to 4,000 items, off the clock.
    state.PauseTiming();
    (void)v.vault->DeleteProtected(Context::Background(), benchAccess("delete"), item.id);
    state.ResumeTiming();
  }
}
BENCHMARK(VaultItemsSave)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("disk")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void VaultItemsReveal(benchmark::State& state) {
  itemsBenchVault v(benchBase(state.range(0)));
  char id[64];
  std::snprintf(id, sizeof id, "protected-%032x", 7);
  for (auto _ : state) {
    ProtectedSecret secret;
    if (Error err = v.vault->RevealProtected(Context::Background(), benchAccess("reveal"), id, &secret)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
}
BENCHMARK(VaultItemsReveal)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("disk")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The goal's ratio itself: each iteration times one operation and one seal and open of
// the same state in memory, in turns (which goes first alternates), so that a load that
// comes and goes, or another process taking the shared cache, weighs on both alike. Run
// apart, the floor alone moved between 20 and 35 ms from one repetition to the next on
// a shared machine while the operations did not, and the ratio of two separate runs
// said more about that than about the operation. range(0): 0 save, 1 reveal;
// range(1): 0 tmpfs, 1 disk. "ratio" is the operations' wall time over the floors'.
void VaultItemsBesideFloor(benchmark::State& state) {
  const bool reveal = state.range(0) == 1;
  itemsBenchVault v(benchBase(state.range(1)));
  protectedVaultState s = itemsBenchState();
  SaveProtectedRequest request;
  request.category = "api_key";
  request.service = "bench";
  request.secret = "sk-bench-secret-value";
  char id[64];
  std::snprintf(id, sizeof id, "protected-%032x", 7);
  using clock = std::chrono::steady_clock;
  auto nanos = [](clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - from).count();
  };
  auto floor = [&] {
    const auto start = clock::now();
    auto sealed = sealProtectedVaultState(s, v.key, kProtectedVaultLimits, nullptr);
    auto opened = openProtectedVaultState(*sealed, v.key, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(*opened, nullptr);
    return nanos(start);
  };
  auto operation = [&]() -> int64_t {
    const auto start = clock::now();
    if (reveal) {
      ProtectedSecret secret;
      if (v.vault->RevealProtected(Context::Background(), benchAccess("reveal"), id, &secret)) return -1;
      return nanos(start);
    }
    ProtectedItem item;
    if (v.vault->SaveProtected(Context::Background(), benchAccess("save"), request, &item)) return -1;
    const int64_t took = nanos(start);
    // Back to 4,000 items, off the clock.
    (void)v.vault->DeleteProtected(Context::Background(), benchAccess("delete"), item.id);
    return took;
  };
  int64_t op_ns = 0, floor_ns = 0, turn = 0;
  for (auto _ : state) {
    int64_t f = 0, o = 0;
    if (turn++ % 2 == 0) {
      f = floor();
      o = operation();
    } else {
      o = operation();
      f = floor();
    }
    if (o < 0) {
      state.SkipWithError("the operation failed");
      break;
    }
    op_ns += o;
    floor_ns += f;
    state.SetIterationTime(static_cast<double>(o) / 1e9);
  }
  clearProtectedVaultState(s, nullptr);
  state.counters["floor_ms"] =
      benchmark::Counter(static_cast<double>(floor_ns) / 1e6, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = floor_ns > 0 ? static_cast<double>(op_ns) / static_cast<double>(floor_ns) : 0;
}
BENCHMARK(VaultItemsBesideFloor)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"reveal", "disk"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// range(0): 0 the guess differs in its first byte, 1 in its last.
void VaultItemsCompareGuess(benchmark::State& state) {
  itemsBenchVault v("/dev/shm");
  char id[64];
  std::snprintf(id, sizeof id, "protected-%032x", 7);
  std::vector<std::string> ids{id};
  std::vector<std::string> guess{std::string(64, static_cast<char>('a' + 7))};
  if (state.range(0) == 0) guess[0].front() ^= 1;
  else guess[0].back() ^= 1;
  auto access = *NewHostVerifiedProtectedAccessContext(true, "save");
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.vault->compareProtectedCaptureBatch(Context::Background(), ids, guess, access));
  }
}
BENCHMARK(VaultItemsCompareGuess)->Arg(0)->Arg(1)->ArgName("last_byte")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::vault
