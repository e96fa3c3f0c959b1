// The migration of plain-text secrets into the vault on a store of 10,000 objects
// holding 100 secrets.
//
// The final marker check of the candidate: every object against every secret's
// markers, with the markers computed once per plan (as the run does) beside the same
// check computing them afresh for every object (two SHA-256 digests per secret and
// object). A ratio above 2 is why the plan keeps them.
//
// A whole run (rehearsal included) beside its inventory and a compaction of the same
// store alone: the goal is at most 4 times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/format.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/ids.h"
#include "knowledge/protected.h"
#include "knowledge/service.h"
#include "knowledge/vault/protected_migration.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

constexpr int kObjects = 10000;
constexpr int kSecrets = 100;

std::string benchSecret(int i) {
  return Sprintf("sk-proj-bench%04dQ7wE9rT1yU3iO5pA8s", i);
}

// One object's JSON as a stored value of a text-heavy record.
std::string benchValue(int i) {
  return Sprintf(R"({"id":"event-%05d","kind":"ingest","summary":"%s","objectIds":["source-1"],)"
                 R"("createdAt":"2026-03-01T10:00:00Z"})",
                 i, std::string(400, static_cast<char>('a' + i % 26)));
}

void MarkerCheckOncePerPlan(benchmark::State& state) {
  std::vector<std::string> values;
  for (int i = 0; i < kSecrets; ++i) values.push_back(benchSecret(i));
  std::vector<std::string> objects;
  for (int i = 0; i < kObjects; ++i) objects.push_back(benchValue(i));
  for (auto _ : state) {
    protectedMigrationMarkers markers = protectedMigrationMarkersOf(values);
    bool leak = false;
    for (const std::string& o : objects) leak = leak || protectedMigrationContainsDerivedMarker(o, markers);
    benchmark::DoNotOptimize(leak);
  }
}
BENCHMARK(MarkerCheckOncePerPlan)->Unit(benchmark::kMillisecond);

void MarkerCheckPerObject(benchmark::State& state) {
  protectedMigrationPlan plan;
  for (int i = 0; i < kSecrets; ++i) plan.secrets.push_back({benchSecret(i), "api_key", {}, {}});
  std::vector<std::string> objects;
  for (int i = 0; i < kObjects; ++i) objects.push_back(benchValue(i));
  for (auto _ : state) {
    bool leak = false;
    for (const std::string& o : objects) leak = leak || protectedMigrationContainsDerivedMarkerFresh(o, plan);
    benchmark::DoNotOptimize(leak);
  }
}
BENCHMARK(MarkerCheckPerObject)->Unit(benchmark::kMillisecond);

// A state directory whose store holds kObjects objects, kSecrets of them snapshots
// that each hold one secret; made once, copied for every run.
const std::string& seededStateDir() {
  static const std::string dir = [] {
    std::string d = Sprintf("/tmp/kestrune-migration-bench-seed-%d", static_cast<int>(::getpid()));
    std::filesystem::remove_all(d);
    auto service = assembly::OpenService(d);
    std::vector<CommitValue> values;
    Source source;
    source.id = "source-1";
    source.type = "file";
    source.title = "Notes";
    source.lineage_id = "lineage-1";
    source.authorized_ops = {"read", "index"};
    source.created_at = source.updated_at = Time::Date(2026, 3, 1, 10, 0, 0, 0);
    values.push_back(*MakeCommitValue("source", source.id, source));
    for (int i = 0; i < kSecrets; ++i) {
      Snapshot s;
      s.id = Sprintf("snapshot-%03d", i);
      s.source_id = source.id;
      s.content = Sprintf("note %d: deploy with %s tonight\n", i, benchSecret(i));
      s.content_hash = hashBytes(s.content);
      s.observed_at = source.created_at;
      s.version = i + 1;
      values.push_back(*MakeCommitValue("snapshot", s.id, s));
    }
    for (int i = static_cast<int>(values.size()); i < kObjects; ++i) {
      KnowledgeEvent e;
      e.id = Sprintf("event-%05d", i);
      e.kind = "ingest";
      e.summary = std::string(400, static_cast<char>('a' + i % 26));
      e.object_ids = {"source-1"};
      e.created_at = source.created_at;
      values.push_back(*MakeCommitValue("knowledge_event", e.id, e));
    }
    auto done = commitValues(Context::Background(), (*service)->store(), "op-bench-seed", "seed", values);
    if (!done) {
      std::fprintf(stderr, "seeding the bench store failed: %s\n", done.error().Text().c_str());
      std::abort();
    }
    return d;
  }();
  return dir;
}

struct benchCopy {
  std::string dir;
  benchCopy() {
    dir = Sprintf("/tmp/kestrune-migration-bench-run-%d", static_cast<int>(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::copy(seededStateDir(), dir, std::filesystem::copy_options::recursive);
  }
  ~benchCopy() { std::filesystem::remove_all(dir); }
};

void MigrationWholeRun(benchmark::State& state) {
  const ProtectedAccessContext access = *NewHostVerifiedProtectedAccessContext(true, "save");
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<benchCopy>();
    auto service = assembly::OpenService(copy->dir);
    std::shared_ptr<ProtectedVault> vault =
        std::move(*OpenProtectedVault(copy->dir + "/knowledge/protected-v1", std::string(32, 'k')));
    (*service)->AttachProtectedVault(vault);
    state.ResumeTiming();
    ProtectedMigrationResult r;
    Error err =
        MigrateProtectedCanonical(Context::Background(), **service, {.operation_id = "op-bench"}, access, &r);
    state.PauseTiming();
    if (err || r.status != kProtectedMigrationComplete || r.migrated_values != kSecrets) {
      state.SkipWithError(("migration did not complete: " + err.Text()).c_str());
    }
    (void)vault->Close();
    service->reset();
    copy.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(MigrationWholeRun)->Unit(benchmark::kMillisecond)->Iterations(3);

void MigrationInventoryAndCompaction(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<benchCopy>();
    auto service = assembly::OpenService(copy->dir);
    state.ResumeTiming();
    auto inventory = loadProtectedMigrationInventory(**service);
    benchmark::DoNotOptimize(inventory);
    Error err = (*service)->store().Compact(Context::Background(), "op-bench-compact", "bench");
    state.PauseTiming();
    if (!inventory || err) state.SkipWithError("inventory or compaction failed");
    service->reset();
    copy.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(MigrationInventoryAndCompaction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kestrune::knowledge::vault
