// Backup bundles of a store of 50,000 objects: ExportBundle, and ImportBundle into
// the store it came from (every object looked up, verified and skipped), beside the
// floor of reading and hashing the same payload files. Both check every string of
// every payload with the detector stand-in; the goal is at most 3 times the floor.
// A restore into an empty store, which also writes every object durably, is shown
// once for scale.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/format.h"
#include "knowledge/bundle.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/service.h"

namespace kestrune::knowledge {
namespace {

// Also the count the checks compare against: the exported objects, the skipped ones and the
// imported ones must each equal it before a timing stands. It is even, so the i % 2 split gives
// 25,000 of each kind.
constexpr int kBundleBenchObjects = 50000;

// mkdtemp fills in the X's inside tmpl itself, so the string returned is the path of the directory
// it made; an empty string means it could not make one.
std::string BundleBenchTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bundle-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : "";
}

struct BundleBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  KnowledgeBundle bundle;
  ~BundleBenchWorld() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Half events, half alias rules: canonical objects with a few strings each.
BundleBenchWorld& BundleBenchOpen() {
  // Built on the first call and shared by every benchmark here, since the library may call a
  // benchmark function several times while it settles on an iteration count. An early return
  // leaves service null, which the callers test before use.
  static BundleBenchWorld* world = [] {
    auto* w = new BundleBenchWorld;
    w->dir = BundleBenchTempDir();
    auto store = OpenForStateDir(w->dir);
    if (!store) return w;
    std::vector<CommitValue> values;
    // The index goes into every id and text, so no two objects are alike: 0 gives event-00000, 1
    // gives alias-00001, and the last, 49999, gives alias-49999.
    for (int i = 0; i < kBundleBenchObjects; ++i) {
      if (i % 2 == 0) {
        KnowledgeEvent e = testing::ValidKnowledgeEvent(Sprintf("event-%05d", i));
        e.summary = Sprintf("Saved note number %d about the release plan", i);
        values.push_back(*MakeCommitValue("knowledge_event", e.id, e));
      } else {
        AliasRule a = testing::ValidAliasRule(Sprintf("alias-%05d", i));
        a.canonical = Sprintf("term %d", i);
        values.push_back(*MakeCommitValue("alias_rule", a.id, a));
      }
    }
    if (!commitValues(Context::Background(), **store, "op-bench", "bench", values)) return w;
    auto service = NewService(std::move(*store), testing::BundleHooks());
    if (!service) return w;
    w->service = std::move(*service);
    // A failed export leaves the bundle empty, and the size checks in the benchmarks then report
    // it as no bench store.
    if (auto b = w->service->ExportBundle()) w->bundle = std::move(*b);
    return w;
  }();
  return *world;
}

void BM_BundleExport(benchmark::State& state) {
  BundleBenchWorld& w = BundleBenchOpen();
  if (!w.service || w.bundle.objects.size() != kBundleBenchObjects)
    return state.SkipWithError("no bench store");
  for (auto _ : state) {
    auto b = w.service->ExportBundle();
    if (!b) return state.SkipWithError("export failed");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BundleExport)->Unit(benchmark::kMillisecond);

void BM_BundleImportUnchanged(benchmark::State& state) {
  BundleBenchWorld& w = BundleBenchOpen();
  if (!w.service || w.bundle.objects.size() != kBundleBenchObjects)
    return state.SkipWithError("no bench store");
  for (auto _ : state) {
    auto r = w.service->ImportBundle(Context::Background(), w.bundle);
    // Requiring every object to be skipped keeps the run on the unchanged path: a single object
    // imported anew would end the benchmark with an error.
    if (!r || r->skipped != kBundleBenchObjects) return state.SkipWithError("import failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BundleImportUnchanged)->Unit(benchmark::kMillisecond);

void BM_BundleReadAndHashFloor(benchmark::State& state) {
  BundleBenchWorld& w = BundleBenchOpen();
  if (!w.service) return state.SkipWithError("no bench store");
  // Listed once, ahead of the loop, so the floor times only the reading and hashing of the files.
  auto pointers = w.service->store().ListPointers();
  if (!pointers) return state.SkipWithError("no pointers");
  for (auto _ : state) {
    for (const ObjectPointer& p : *pointers) {
      std::ifstream in(w.service->store().objectPath(p.object_hash), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The pointer's hash is that of the payload file's bytes, so the comparison checks each read
      // and also puts the computed hash to use.
      if (hashBytes(bytes) != p.object_hash) return state.SkipWithError("payload differs");
    }
  }
}
BENCHMARK(BM_BundleReadAndHashFloor)->Unit(benchmark::kMillisecond);

void BM_BundleImportIntoEmptyStore(benchmark::State& state) {
  BundleBenchWorld& w = BundleBenchOpen();
  if (!w.service || w.bundle.objects.size() != kBundleBenchObjects)
    return state.SkipWithError("no bench store");
  for (auto _ : state) {
    // Each pass needs a store of its own, as a second import into the same one would skip the
    // objects instead of writing them. Making it is kept off the clock.
    state.PauseTiming();
    const std::string dir = BundleBenchTempDir();
    auto store = OpenForStateDir(dir);
    if (!store) return state.SkipWithError("no empty store");
    auto service = NewService(std::move(*store), testing::BundleHooks());
    state.ResumeTiming();
    if (!service) return state.SkipWithError("no empty service");
    auto r = (*service)->ImportBundle(Context::Background(), w.bundle);
    if (!r || r->imported != kBundleBenchObjects) return state.SkipWithError("restore failed");
    state.PauseTiming();
    // The service goes before its directory is removed, so nothing still has the store open when
    // its files are deleted.
    service->reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
}
// Fixed at one pass, because each writes all 50,000 objects durably; the library would otherwise
// choose the count.
BENCHMARK(BM_BundleImportIntoEmptyStore)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrune::knowledge
