// The secret index searched over 4096 entries of 1 KiB in both modes, beside its two
// floors: reading, decrypting and decoding the same index file alone, and reading
// the vault state every search reads first. Matching is what the search costs beyond
// the two; it should stay within half of the index floor. The query matches nothing,
// so no search writes an access event.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "knowledge/vault/protected_json.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

const std::string kIndexBenchKey(32, 'b');

std::string indexBenchSecret(std::mt19937& random) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  std::string s;
  while (s.size() < 1024) {
    if (!s.empty()) s += ' ';
    const size_t word = 3 + random() % 8;
    for (size_t k = 0; k < word; ++k) s += kLetters[random() % kLetters.size()];
  }
  s.resize(1024);
  if (s.back() == ' ') s.back() = 'z';
  return s;
}

// One vault directory with 4096 api keys, opened, its index enabled in mode.
struct IndexBenchVault {
  std::string dir;
  std::unique_ptr<ProtectedVault> vault;

  explicit IndexBenchVault(const char* mode) {
    char tmpl[] = "/tmp/kestrune-index-bench-XXXXXX";
    dir = std::string(::mkdtemp(tmpl)) + "/protected-v1";
    (void)ensurePrivateProtectedVaultDir(dir);
    protectedVaultState state = newProtectedVaultState();
    std::mt19937 random(4096);
    for (unsigned i = 0; i < 4096; ++i) {
      char id[48];
      std::snprintf(id, sizeof id, "protected-%032x", i);
      protectedVaultRecord& r = (*state.items)[id];
      r.item.id = id;
      r.item.category = "api_key";
      r.item.policy = {.local_mode = "user_first", .model_send = "ask_every_time", .epoch = 1};
      r.item.created_at = Time::Date(2026, 1, 1, 0, 0, 0, 0);
      r.item.updated_at = r.item.created_at;
      r.secret = {.item_id = id, .secret = indexBenchSecret(random)};
    }
    auto sealed = sealProtectedVaultState(state, kIndexBenchKey, kProtectedVaultLimits, nullptr);
    clearProtectedVaultState(state, nullptr);
    std::FILE* f = std::fopen((dir + "/vault.json").c_str(), "wb");
    std::fwrite(sealed->data(), 1, sealed->size(), f);
    std::fclose(f);
    vault = std::move(*OpenProtectedVault(dir, kIndexBenchKey));
    ProtectedIndexConfiguration config;
    config.enabled = true;
    config.mode = mode;
    config.scope.all_items = true;
    ProtectedSettingsMutationResult result;
    (void)vault->EnableProtectedIndex(Context::Background(),
                                      *NewHostVerifiedProtectedAccessContext(true, "settings_change"), config,
                                      &result);
  }
  ~IndexBenchVault() {
    vault.reset();
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
  }
};

const char* indexBenchMode(int64_t arg) {
  return arg == 0 ? "exact" : "local_semantic";
}

void VaultIndexSearch(benchmark::State& state) {
  IndexBenchVault bench(indexBenchMode(state.range(0)));
  const auto access = *NewHostVerifiedProtectedAccessContext(false, "index_search");
  for (auto _ : state) {
    auto found = bench.vault->SearchProtectedIndex(Context::Background(), "0000 1111 2222 3333", access);
    if (!found || !found->empty()) state.SkipWithError("the search did not answer with nothing");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(VaultIndexSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void VaultIndexReadFloor(benchmark::State& state) {
  IndexBenchVault bench(indexBenchMode(state.range(0)));
  ProtectedVault& v = *bench.vault;
  for (auto _ : state) {
    std::lock_guard lock(v.mu());
    auto file_lock = v.lockVaultLocked();
    auto plaintext = v.readProtectedIndexLocked();
    if (!plaintext)
      state.SkipWithError("the index did not open");
    else
      clearProtectedIndexPlaintext(&*plaintext, nullptr);
  }
}
BENCHMARK(VaultIndexReadFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void VaultIndexStateFloor(benchmark::State& state) {
  IndexBenchVault bench("exact");
  ProtectedVault& v = *bench.vault;
  for (auto _ : state) {
    std::lock_guard lock(v.mu());
    auto file_lock = v.lockVaultLocked();
    auto read = v.readStateLocked();
    if (!read)
      state.SkipWithError("the state did not open");
    else
      clearProtectedVaultState(read->state, nullptr);
  }
}
BENCHMARK(VaultIndexStateFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::vault
