// The vault's classifier over 1 MiB of the inputs that are hardest for each of its
// rows, beside one RE2 scan of a literal over the same bytes (the floor any scan
// pays), and at 64 KiB to show the cost grows linearly; and sealing and opening a
// state of 4096 items and 8192 events beside AES-256-GCM alone over the same bytes;
// and the read path every vault operation pays on that state (lock, bounded read,
// open, validate, wipe) beside opening the same file bytes in memory. CPU is that of
// every thread: sealing and opening a large state run a helper thread beside the cipher.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <string>

#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_json.h"
#include "knowledge/vault/protected_vault.h"
#include "knowledge/vault/sensitive_classifier.h"

namespace kestrune::knowledge::vault {
namespace {

std::string repeated(std::string_view unit, size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

std::string adversarial(int row, size_t size) {
  switch (row) {
    case 0:
      return repeated("password=", size);
    case 1:
      return repeated(std::string(300, 'a') + " ", size);
    case 2:
      return "-----BEGIN PRIVATE KEY-----\n" + repeated("MIIEvQIBADANBgkqhkiG9w0BAQEF\n", size - 28);
    default:
      return repeated("AAAA-", size);
  }
}

void VaultClassify(benchmark::State& state) {
  const std::string text = adversarial(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(ClassifySensitiveText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(VaultClassify)->ArgsProduct({{0, 1, 2, 3}, {64 << 10, 1 << 20}})->Unit(benchmark::kMillisecond);

void VaultLiteralFloor(benchmark::State& state) {
  static const RE2 literal("kestrune-literal-never-present");
  const std::string text = adversarial(static_cast<int>(state.range(0)), size_t{1} << 20);
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(text, literal));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(VaultLiteralFloor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

protectedVaultState largeState() {
  protectedVaultState s = newProtectedVaultState();
  const Time at = Time::Date(2026, 1, 2, 3, 4, 5, 6);
  for (size_t i = 0; i < 4096; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "protected-%032zx", i);
    protectedVaultRecord& r = (*s.items)[id];
    r.item.id = r.secret.item_id = id;
    r.item.category = "api_key";
    r.item.service = "service " + std::to_string(i);
    r.item.tags = {"ops", "deploy"};
    r.item.policy = {.local_mode = "user_first", .model_send = "ask_every_time", .epoch = 1};
    r.item.created_at = r.item.updated_at = at;
    r.secret.secret.assign(8 * 1024, static_cast<char>('a' + i % 26));
  }
  for (size_t i = 0; i < 8192; ++i) {
    ProtectedAccessEvent e;
    e.actor = "trusted_local_user";
    e.operation = "retrieve";
    e.item_id = s.items->begin()->first;
    e.purpose = "reveal";
    e.decision = "allowed";
    e.result = "revealed";
    e.at = at;
    s.access_events->push_back(e);
  }
  return s;
}

void VaultSealOpen(benchmark::State& state) {
  const std::string key(32, '\x33');
  protectedVaultState s = largeState();
  for (auto _ : state) {
    auto sealed = sealProtectedVaultState(s, key, kProtectedVaultLimits, nullptr);
    auto opened = openProtectedVaultState(*sealed, key, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(*opened, nullptr);
    state.counters["file_bytes"] = static_cast<double>(sealed->size());
    // As the vault does once the sealed bytes are written.
    keepProtectedBuffer(std::move(*sealed));
  }
  clearProtectedVaultState(s, nullptr);
}
BENCHMARK(VaultSealOpen)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void VaultCipherFloor(benchmark::State& state) {
  const std::string key(32, '\x33');
  const std::string nonce(12, '\x01');
  protectedVaultState s = largeState();
  const std::string plaintext = encodeProtectedVaultState(s);
  clearProtectedVaultState(s, nullptr);
  std::string sealed, opened;
  for (auto _ : state) {
    (void)sealProtected(key, nonce, kProtectedStateLabel, plaintext, &sealed);
    (void)openProtected(key, nonce, kProtectedStateLabel, sealed, &opened);
  }
  state.counters["plaintext_bytes"] = static_cast<double>(plaintext.size());
}
BENCHMARK(VaultCipherFloor)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// VaultSealOpen and VaultCipherFloor taken in turn within each iteration, so both
// meet the same load from the rest of the machine: "ratio" is the time of the first
// over that of the second (the goal is at most 3), by wall, by this thread's CPU and by
// the CPU of every thread (a large state's sealing and opening run a helper thread
// beside the cipher; the cipher alone is one thread).
void VaultSealOpenOverCipher(benchmark::State& state) {
  const std::string key(32, '\x33');
  const std::string nonce(12, '\x01');
  protectedVaultState s = largeState();
  const std::string plaintext = encodeProtectedVaultState(s);
  std::string sealed_plain, opened_plain;
  using wall = std::chrono::steady_clock;
  const auto cpu_of = [](clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const auto cpu_now = [&cpu_of] { return cpu_of(CLOCK_THREAD_CPUTIME_ID); };
  const auto all_cpu_now = [&cpu_of] { return cpu_of(CLOCK_PROCESS_CPUTIME_ID); };
  double vault_wall = 0, cipher_wall = 0, vault_cpu = 0, cipher_cpu = 0, vault_all_cpu = 0, cipher_all_cpu = 0;
  for (auto _ : state) {
    auto w0 = wall::now();
    double c0 = cpu_now();
    double a0 = all_cpu_now();
    auto sealed = sealProtectedVaultState(s, key, kProtectedVaultLimits, nullptr);
    auto opened = openProtectedVaultState(*sealed, key, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(*opened, nullptr);
    keepProtectedBuffer(std::move(*sealed));
    auto w1 = wall::now();
    double c1 = cpu_now();
    double a1 = all_cpu_now();
    (void)sealProtected(key, nonce, kProtectedStateLabel, plaintext, &sealed_plain);
    (void)openProtected(key, nonce, kProtectedStateLabel, sealed_plain, &opened_plain);
    auto w2 = wall::now();
    double c2 = cpu_now();
    double a2 = all_cpu_now();
    vault_wall += std::chrono::duration<double>(w1 - w0).count();
    cipher_wall += std::chrono::duration<double>(w2 - w1).count();
    vault_cpu += c1 - c0;
    cipher_cpu += c2 - c1;
    vault_all_cpu += a1 - a0;
    cipher_all_cpu += a2 - a1;
  }
  clearProtectedVaultState(s, nullptr);
  state.counters["ratio_wall"] = vault_wall / cipher_wall;
  state.counters["ratio_cpu"] = vault_cpu / cipher_cpu;
  state.counters["ratio_all_cpu"] = vault_all_cpu / cipher_all_cpu;
}
BENCHMARK(VaultSealOpenOverCipher)->Unit(benchmark::kMillisecond);

// A vault directory holding largeState, made once per run.
struct largeVault {
  std::string dir;
  std::string key = std::string(32, '\x33');
  std::string bytes;
  std::unique_ptr<ProtectedVault> vault;

  largeVault() {
    dir = (std::filesystem::temp_directory_path() / ("kestrune-vault-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    (void)ensurePrivateProtectedVaultDir(dir);
    protectedVaultState s = largeState();
    bytes = *sealProtectedVaultState(s, key, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(s, nullptr);
    auto root = fileutil::Root::Open(dir, fileutil::RootLinks::kRefuse);
    (void)fileutil::AtomicWriteFileRootStrict(&*root, kProtectedStateName, bytes, 0600);
    vault = std::move(*OpenProtectedVault(dir, key));
  }
  ~largeVault() {
    vault.reset();
    std::filesystem::remove_all(dir);
  }
};

void VaultOperationReadPath(benchmark::State& state) {
  largeVault v;
  std::lock_guard lock(v.vault->mu());
  for (auto _ : state) {
    auto file_lock = v.vault->lockVaultLocked();
    auto read = v.vault->readStateLocked();
    if (!read) {
      state.SkipWithError(read.error().Text().c_str());
      break;
    }
    clearProtectedVaultState(read->state, nullptr);
  }
  state.counters["file_bytes"] = static_cast<double>(v.bytes.size());
}
BENCHMARK(VaultOperationReadPath)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void VaultOpenInMemory(benchmark::State& state) {
  largeVault v;
  for (auto _ : state) {
    auto opened = openProtectedVaultState(v.bytes, v.key, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(*opened, nullptr);
  }
  state.counters["file_bytes"] = static_cast<double>(v.bytes.size());
}
BENCHMARK(VaultOpenInMemory)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
}  // namespace kestrune::knowledge::vault
