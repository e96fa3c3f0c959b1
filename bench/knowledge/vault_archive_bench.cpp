// Sealing and opening an archive of 4096 items with the default parameters, beside one
// bare Argon2id derivation with the same parameters: the derivation is the floor every
// seal and open pays, and the rest (encoding, AES-256-GCM, decoding) should stay small
// beside it. And the derivation with 4 lanes beside 1 lane, which only parallel lanes
// make faster.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "knowledge/vault/protected_archive.h"

namespace kestrune::knowledge::vault {
namespace {

std::vector<protectedVaultRecord> archiveBenchRecords() {
  std::vector<protectedVaultRecord> records;
  for (unsigned n = 0; n < 4096; ++n) {
    char id[48];
    std::snprintf(id, sizeof id, "protected-%032x", n);
    protectedVaultRecord r;
    r.item.id = id;
    r.item.category = "api_key";
    r.item.service = "service " + std::to_string(n);
    r.item.account_alias = "account";
    r.item.tags = {"bench", "archive"};
    r.item.policy = {.local_mode = "user_first", .model_send = "ask_every_time", .epoch = 1};
    r.item.created_at = Time::Unix(1767000000);
    r.item.updated_at = r.item.created_at;
    r.secret = {.item_id = id, .secret = "sk-bench-" + std::string(40, static_cast<char>('a' + n % 26))};
    records.push_back(std::move(r));
  }
  return records;
}

const std::string kBenchPass = "bench archive passphrase";
const std::string kBenchSalt(16, 's');

void ArchiveDerive(benchmark::State& state) {
  protectedArchiveKDFParams kdf;
  kdf.threads = static_cast<uint8_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(deriveProtectedArchiveKey(kBenchPass, kBenchSalt, kdf));
}
BENCHMARK(ArchiveDerive)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void ArchiveSeal4096(benchmark::State& state) {
  const std::vector<protectedVaultRecord> records = archiveBenchRecords();
  for (auto _ : state) benchmark::DoNotOptimize(sealProtectedArchive(kBenchPass, records, nullptr));
}
BENCHMARK(ArchiveSeal4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void ArchiveOpen4096(benchmark::State& state) {
  const std::string archive = *sealProtectedArchive(kBenchPass, archiveBenchRecords(), nullptr);
  for (auto _ : state) {
    auto records = openProtectedArchive(kBenchPass, archive, nullptr);
    if (records) clearProtectedArchivePlaintextObserved(&*records, nullptr);
  }
}
BENCHMARK(ArchiveOpen4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrune::knowledge::vault
