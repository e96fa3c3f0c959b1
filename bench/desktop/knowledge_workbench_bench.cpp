// The workbench's conflict grouping over 20,000 conflicting items with 300 shared
// titles, beside the ListKnowledgeItems call that feeds it: the whole workbench loads
// in one call, so the grouping should stay under a quarter of the listing's time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/knowledge/knowledge_workbench.h"
#include "fileutil/test_util.h"
#include "knowledge/service.h"
#include "knowledge/store.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::desktop {
namespace {

namespace k = knowledge;

constexpr int kItems = 20000;
constexpr int kSharedTitles = 300;

struct Library {
  fileutil::testing::TempDir dir;
  std::unique_ptr<k::Service> service;
  std::vector<k::KnowledgeItem> items;
};

void Commit(k::Store& store, std::vector<k::CommitValue>& values) {
  if (values.empty()) return;
  if (!k::commitValues(Context::Background(), store, "", "benchmark library", values)) std::abort();
  values.clear();
}

// Every third item shares one of the titles (written in varying case and spacing)
// and one of four projects with the others; the rest have titles of their own.
Library& TheLibrary() {
  static Library* lib = [] {
    auto* l = new Library;
    auto store = k::OpenForStateDir(l->dir.path());
    if (!store) std::abort();
    std::vector<k::CommitValue> values;
    k::Source source = k::testing::ValidSource("source-1");
    source.authorized_ops = {"read", "index"};
    source.managed_asset.reset();
    source.superseded_managed_asset_ids.clear();
    values.push_back(*k::MakeCommitValue("source", source.id, source));
    for (int i = 0; i < kItems; ++i) {
      k::KnowledgeItem item = k::testing::ValidKnowledgeItem("knowledge-" + std::to_string(i));
      item.assertion_state = "user_authored";
      item.evidence_ids.clear();
      item.conflict_state = "suspected";
      item.title = i % 3 == 0 ? (i % 2 ? "Shared  Title " : "shared title ") + std::to_string((i / 3) % kSharedTitles)
                              : "Item " + std::to_string(i);
      item.project_ids = {"project-" + std::to_string((i / 7) % 4)};
      values.push_back(*k::MakeCommitValue("knowledge_item", item.id, item));
      if (values.size() >= 1000) Commit(**store, values);
    }
    Commit(**store, values);
    auto service = k::NewService(std::move(*store));
    if (!service) std::abort();
    l->service = std::move(*service);
    l->items = *l->service->ListKnowledgeItems({.project_id = "", .include_archived = true, .include_trashed = true});
    if (l->items.size() != static_cast<size_t>(kItems)) std::abort();
    return l;
  }();
  return *lib;
}

void BM_ListKnowledgeItems(benchmark::State& state) {
  Library& lib = TheLibrary();
  const k::ListOptions everything{.project_id = "", .include_archived = true, .include_trashed = true};
  for (auto _ : state) benchmark::DoNotOptimize(lib.service->ListKnowledgeItems(everything));
}
BENCHMARK(BM_ListKnowledgeItems)->Unit(benchmark::kMillisecond);

void BM_DesktopKnowledgeConflictGroups(benchmark::State& state) {
  Library& lib = TheLibrary();
  for (auto _ : state) benchmark::DoNotOptimize(DesktopKnowledgeConflictGroups(lib.items));
  state.counters["groups"] = double(DesktopKnowledgeConflictGroups(lib.items).size());
}
BENCHMARK(BM_DesktopKnowledgeConflictGroups)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::desktop
