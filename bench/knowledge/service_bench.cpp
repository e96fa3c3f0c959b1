// The guarded item list: ListKnowledgeItems over 10,000 items citing 1,000 PDF sources
// with a snapshot each, beside listDecoded of the same items alone. The guards list
// and index every source, snapshot and deletion job again on each call; the goal is
// at most 3 times the floor, and a miss is the evidence for a cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

constexpr int kServiceBenchItems = 10000;
constexpr int kServiceBenchSources = 1000;

struct ServiceBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  ~ServiceBenchWorld() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One commit of every object; readable text in every snapshot, so every item passes.
ServiceBenchWorld& ServiceBenchOpen() {
  static ServiceBenchWorld* world = [] {
    auto* w = new ServiceBenchWorld;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-service-bench-XXXXXX").string();
    w->dir = ::mkdtemp(tmpl.data());
    auto store = OpenForStateDir(w->dir);
    if (!store) return w;
    std::vector<CommitValue> values;
    for (int s = 0; s < kServiceBenchSources; ++s) {
      Source src = testing::ValidSource(Sprintf("source-%04d", s));
      src.type = "pdf";
      src.authorized_ops = {"read", "index"};
      src.managed_asset.reset();
      src.superseded_managed_asset_ids.clear();
      Snapshot snap = testing::ValidSnapshot(Sprintf("snapshot-%04d", s), src.id);
      snap.content = Sprintf("Readable extracted text of page %d, with words enough to rate.", s);
      snap.content_hash = hashBytes(snap.content);
      values.push_back(*MakeCommitValue("source", src.id, src));
      values.push_back(*MakeCommitValue("snapshot", snap.id, snap));
    }
    for (int i = 0; i < kServiceBenchItems; ++i) {
      KnowledgeItem item = testing::ValidKnowledgeItem(Sprintf("knowledge-%05d", i));
      item.source_ids = {Sprintf("source-%04d", i % kServiceBenchSources)};
      item.evidence_ids.clear();
      item.assertion_state = "user_authored";
      item.updated_at = Time::Date(2026, 3, 1 + i % 28, 10, 0, 0, 0);
      values.push_back(*MakeCommitValue("knowledge_item", item.id, item));
    }
    if (!commitValues(Context::Background(), **store, "op-bench", "bench", values)) return w;
    auto service = NewService(std::move(*store));
    if (service) w->service = std::move(*service);
    return w;
  }();
  return *world;
}

void BM_ListKnowledgeItemsGuarded(benchmark::State& state) {
  ServiceBenchWorld& w = ServiceBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    auto items = w.service->ListKnowledgeItems({});
    if (!items || items->size() != kServiceBenchItems) return state.SkipWithError("guarded list failed");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ListKnowledgeItemsGuarded)->Unit(benchmark::kMillisecond);

void BM_ListKnowledgeItemsDecodedFloor(benchmark::State& state) {
  ServiceBenchWorld& w = ServiceBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    auto items = listDecoded<KnowledgeItem>(w.service->store(), "knowledge_item");
    if (!items) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ListKnowledgeItemsDecodedFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge
