// The wiki's per-request reads over a store of 10,000 sources, snapshots, pages and
// claims (one each per page, 100 open conflicts), each beside the floor of decoding
// what it reads (listDecoded of the same types): the conflict notices run on every
// search request, the page listing feeds the workbench, the overview and the focus
// graph, and a backfill with nothing to do runs at every workbench load while it
// holds the service lock. Goals: notices and listing at most 2 times their floor,
// the idle backfill at most 1.2 times its loads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/object_map.h"
#include "knowledge/schema.h"
#include "knowledge/search/wiki.h"
#include "knowledge/search/wiki_backfill.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::search {
namespace {

// Times the wiki's read paths in pairs over one shared store. WikiBenchOpen builds the store on
// the first call and hands the same world to each benchmark, before its timed loop starts, so
// seeding is not measured. WikiBenchAdd makes the objects that belong to one page, linked by ids
// derived from the page number, and they are committed together with the conflicts in a single
// operation. A floor benchmark decodes or loads the raw lists, and its partner makes the real call
// on the same data. A world with a null service means that setup failed, and the benchmarks then
// skip.
constexpr int kWikiBenchPages = 10000;
// Conflict k names claims 2k and 2k+1, so twice this number must not exceed kWikiBenchPages; with
// 100 conflicts the highest claim used is claim-00199.
constexpr int kWikiBenchConflicts = 100;

struct WikiBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  ~WikiBenchWorld() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Page i rests on source i (its snapshot and span), holds claim i and stands for item i.
void WikiBenchAdd(std::vector<CommitValue>& values, int i) {
  // Five digits give the ids of all 10,000 pages one length and make their text order the numeric
  // order: page 42 gets src-00042, claim-00042 and so on.
  const std::string n = Sprintf("%05d", i);
  Source src = testing::ValidSource("src-" + n);
  src.authorized_ops = {"read", "index"};
  src.lineage_id = "lineage-" + n;
  // Whatever managed asset the fixture carries is dropped, since the seeding commits no asset
  // objects for it to name.
  src.managed_asset.reset();
  src.superseded_managed_asset_ids.clear();
  Snapshot snap = testing::ValidSnapshot("snap-" + n, src.id);
  snap.content = Sprintf("Harbour %d opens at dawn and boats leave at dusk.", i);
  // The hash must be taken after the content is replaced, or it would describe the fixture's text.
  snap.content_hash = hashBytes(snap.content);
  EvidenceSpan ev = testing::ValidEvidenceSpan("ev-" + n, snap.id);
  // The span covers the whole snapshot, which is why it can reuse the snapshot's hash below.
  // Offsets count bytes: for page 42 the text is 49 bytes long, so the span runs from 0 to 49.
  ev.start = 0;
  ev.end = static_cast<int64_t>(snap.content.size());
  ev.span_hash = snap.content_hash;
  Claim claim = testing::ValidClaim("claim-" + n, "page-" + n);
  claim.subject = Sprintf("harbour %d", i);
  claim.value = "opens at dawn";
  claim.source_ids = {src.id};
  claim.evidence_ids = {ev.id};
  claim.qualifiers.clear();
  // Marks the claims of pages 0 to 199, exactly those that the 100 conflicts seeded later name two
  // by two. Changing the pairing there means changing this bound too.
  if (i < 2 * kWikiBenchConflicts) claim.conflict_state = "suspected";
  WikiPage page = testing::ValidWikiPage("page-" + n);
  page.title = Sprintf("Harbour %d", i);
  page.source_ids = {src.id};
  page.claim_ids = {claim.id};
  // The page names its revision before that object exists; the revision is then built from this
  // same id and copies the page's schema id, so the two agree.
  page.current_revision_id = "rev-" + n;
  page.schema_id = std::string(kBuiltInKnowledgeSchemaID);
  WikiRevision rev = testing::ValidWikiRevision(page.current_revision_id, page.id);
  rev.schema_id = page.schema_id;
  KnowledgeItem item = testing::ValidKnowledgeItem("item-" + n);
  item.source_ids = {src.id};
  item.evidence_ids = {ev.id};
  // Each page adds seven values, so 10,000 pages make 70,000 and the conflicts bring the one
  // commit to 70,100.
  values.push_back(*MakeCommitValue("source", src.id, src));
  values.push_back(*MakeCommitValue("snapshot", snap.id, snap));
  values.push_back(*MakeCommitValue("evidence_span", ev.id, ev));
  values.push_back(*MakeCommitValue("claim", claim.id, claim));
  values.push_back(*MakeCommitValue("wiki_revision", rev.id, rev));
  values.push_back(*MakeCommitValue("wiki_page", page.id, page));
  values.push_back(*MakeCommitValue("knowledge_item", item.id, item));
}

// Builds the world in the initializer of a static local, so the benchmarks share one store
// whichever of them runs first. A failed step returns a world without a service, and as the static
// keeps it, later calls get that same failed world instead of trying again.
WikiBenchWorld& WikiBenchOpen() {
  static WikiBenchWorld* world = [] {
    auto* w = new WikiBenchWorld;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-wiki-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place and so needs a writable buffer; dir takes
    // its own copy of the resulting path before tmpl goes away.
    w->dir = ::mkdtemp(tmpl.data());
    auto service = assembly::OpenService(w->dir);
    if (!service || !(*service)->EnsureKnowledgeSchema(Context::Background())) return w;
    std::vector<CommitValue> values;
    for (int i = 0; i < kWikiBenchPages; ++i) WikiBenchAdd(values, i);
    // Conflict k sets the claims of pages 2k and 2k+1 against each other.
    for (int k = 0; k < kWikiBenchConflicts; ++k) {
      ClaimConflict c = testing::ValidClaimConflict(Sprintf("conflict-%03d", k));
      // Conflict 3, for example, sets claim-00006 against claim-00007 and cites ev-00006 alone.
      c.claim_ids = std::vector<std::string>{Sprintf("claim-%05d", 2 * k), Sprintf("claim-%05d", 2 * k + 1)};
      c.evidence_ids = std::vector<std::string>{Sprintf("ev-%05d", 2 * k)};
      values.push_back(*MakeCommitValue("claim_conflict", c.id, c));
    }
    if (!commitValues(Context::Background(), (*service)->store(), "op-wiki-bench", "bench", values)) return w;
    // The service moves into the world only after the commit has succeeded, so a service that is
    // not null also means a fully seeded store.
    w->service = std::move(*service);
    return w;
  }();
  return *world;
}

// The caller pairs T with the type name by hand and the two must agree: the name picks which
// objects are listed, T decides how they are decoded.
template <class T>
void WikiBenchDecode(benchmark::State& state, Store& store, const char* type) {
  auto got = listDecoded<T>(store, type);
  if (!got) return state.SkipWithError(got.error().Text().c_str());
  benchmark::DoNotOptimize(got);
}

// These five types are what the notices are measured against. If relatedWikiConflictNotices comes
// to read another type, or stops reading one, this list has to follow, or the ratio between the
// two loses its meaning.
void BM_WikiNoticesFloor(benchmark::State& state) {
  WikiBenchWorld& w = WikiBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    WikiBenchDecode<ClaimConflict>(state, w.service->store(), "claim_conflict");
    WikiBenchDecode<WikiPage>(state, w.service->store(), "wiki_page");
    WikiBenchDecode<Source>(state, w.service->store(), "source");
    WikiBenchDecode<Snapshot>(state, w.service->store(), "snapshot");
    WikiBenchDecode<Claim>(state, w.service->store(), "claim");
  }
}
BENCHMARK(BM_WikiNoticesFloor)->Unit(benchmark::kMillisecond);

void BM_WikiRelatedConflictNotices(benchmark::State& state) {
  WikiBenchWorld& w = WikiBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  SearchRequest r;
  // This is the subject of claim-00042, one side of conflict-021, whose other side is claim-00043;
  // the store therefore holds a conflict on the very subject asked about.
  r.query = "harbour 42";
  r.scope = "all_knowledge";
  for (auto _ : state) {
    auto got = relatedWikiConflictNotices(*w.service, r);
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_WikiRelatedConflictNotices)->Unit(benchmark::kMillisecond);

// Leaves out the claims and conflicts that the floor of the notices includes; as there, the list
// must match what the measured call reads.
void BM_WikiListingFloor(benchmark::State& state) {
  WikiBenchWorld& w = WikiBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    WikiBenchDecode<WikiPage>(state, w.service->store(), "wiki_page");
    WikiBenchDecode<Source>(state, w.service->store(), "source");
    WikiBenchDecode<Snapshot>(state, w.service->store(), "snapshot");
  }
}
BENCHMARK(BM_WikiListingFloor)->Unit(benchmark::kMillisecond);

void BM_WikiListPages(benchmark::State& state) {
  WikiBenchWorld& w = WikiBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    auto got = ListWikiPages(*w.service, {});
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_WikiListPages)->Unit(benchmark::kMillisecond);

// What an idle backfill cannot avoid: its two listings and three maps.
void BM_WikiBackfillLoads(benchmark::State& state) {
  WikiBenchWorld& w = WikiBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  const ListOptions all{.project_id = "", .include_archived = true, .include_trashed = false};
  for (auto _ : state) {
    auto items = w.service->ListKnowledgeItems(all);
    auto pages = ListWikiPages(*w.service, all);
    auto sources = objectMapByID<Source>(w.service->store(), "source");
    auto snapshots = objectMapByID<Snapshot>(w.service->store(), "snapshot");
    auto spans = objectMapByID<EvidenceSpan>(w.service->store(), "evidence_span");
    if (!items || !pages || !sources || !snapshots || !spans) return state.SkipWithError("load failed");
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_WikiBackfillLoads)->Unit(benchmark::kMillisecond);

void BM_WikiBackfillNothingToDo(benchmark::State& state) {
  WikiBenchWorld& w = WikiBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    auto got = BackfillWikiProjections(Context::Background(), *w.service);
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    // A result other than zero means that the backfill found work, and the time would no longer be
    // that of an idle run. The seed gives each source its span, claim, page and item to prevent
    // this, and the check confirms it on every iteration.
    if (*got != 0) return state.SkipWithError("the bench store needed a backfill");
  }
}
BENCHMARK(BM_WikiBackfillNothingToDo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::search
