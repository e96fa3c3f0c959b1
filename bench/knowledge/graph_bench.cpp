// The focus graph, its inferred wiki edges and wiki lint, each beside the floor of
// the work it cannot avoid:
// - FocusGraph over 10,000 objects (1,000 pages, 3,000 items, 4,000 claims, 1,000
//   sources with their revisions and relations) at limit 360 and 2,500, beside
//   listDecoded of the same lists; goal at most 2 and 3 times that floor.
// - projectWikiRelationshipEdges over 2,500 pages beside a loop over the same page
//   pairs that only intersects their feature key sets; goal at most 3 times.
// - RunWikiLint over 2,500 pages, 25,000 claims and 5,000 snapshots (input unchanged,
//   so each run reads, hashes, lints and finds its stored report) beside listDecoded
//   of the seven lists plus SHA-256 of their encoded bytes; goal at most 1.5 times,
//   with peak memory below twice the decoded lists (BM_RunWikiLintPeakMemory).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/schema.h"
#include "knowledge/search/focus_graph.h"
#include "knowledge/search/graph_wiki_edges.h"
#include "knowledge/search/lint.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::search {
namespace {

const char* const kGraphBenchWords[] = {"river", "知识", "notes", "deploy", "森林", "history", "garden", "城市",
                                        "music", "weather", "科学", "kitchen", "travel", "数据", "market", "family",
                                        "harbour", "潮汐", "lighthouse", "storm", "灯塔", "bridge", "港口", "forest"};
// Must equal the number of entries above, since indexes are taken modulo this value and a larger
// one would read past the array.
constexpr int kGraphBenchWordCount = 24;

// The number at the end keeps titles distinct although the words repeat every 24 steps. For i = 1
// the word indexes are 1 and 10, giving "知识 科学 1". The two indexes never coincide, because 6i + 3
// is never a multiple of 24.
std::string GraphBenchTitle(int i) {
  return Sprintf("%s %s %d", kGraphBenchWords[i % kGraphBenchWordCount],
                 kGraphBenchWords[(i * 7 + 3) % kGraphBenchWordCount], i);
}

// Owns a temporary knowledge base on disk and the service opened on it. A null service means that
// setup stopped early, so each benchmark tests it before use.
struct GraphBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  ~GraphBenchWorld() {
    // Members are destroyed only after the destructor body, so the service is dropped by hand
    // here, before its directory is deleted.
    service.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

struct GraphBenchShape {
  // pages must be at least 1 and sources at least 2, as pages and half the sources serve as
  // divisors. Claims are shared out by integer division, so a remainder would be dropped.
  int pages, items, claims, sources, snapshots_per_source, relations;
};

// One commit of the whole base: each source with its snapshots and one evidence
// span, pages over the second half of the sources (each with a revision and its share
// of the claims), items over the first half, and relations between pages.
std::unique_ptr<GraphBenchWorld> GraphBenchMake(const GraphBenchShape& shape) {
  auto w = std::make_unique<GraphBenchWorld>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-graph-bench-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX, which is why the template is a writable string
  // and not a literal.
  w->dir = ::mkdtemp(tmpl.data());
  auto service = assembly::OpenService(w->dir);
  // Returning w with its service still null is how every failure here reaches the caller.
  if (!service || !(*service)->EnsureKnowledgeSchema(Context::Background())) return w;
  std::vector<CommitValue> values;
  auto add = [&](std::string_view type, const auto& v) { values.push_back(*MakeCommitValue(type, v.id, v)); };
  for (int s = 0; s < shape.sources; ++s) {
    Source src = testing::ValidSource(Sprintf("src-%04d", s));
    src.authorized_ops = {"read", "index"};
    src.lineage_id = Sprintf("lineage-%04d", s);
    src.managed_asset.reset();
    src.superseded_managed_asset_ids.clear();
    add("source", src);
    for (int v = 0; v < shape.snapshots_per_source; ++v) {
      Snapshot snap = testing::ValidSnapshot(Sprintf("snap-%04d-%d", s, v), src.id);
      snap.content = Sprintf("%s notes, version %d", GraphBenchTitle(s), v);
      // The hash covers the content set just above, so any change to the content has to come
      // before this line.
      snap.content_hash = hashBytes(snap.content);
      // Versions count from 1 while the id suffix counts from 0: snap-0003-1 is version 2.
      snap.version = v + 1;
      add("snapshot", snap);
    }
    EvidenceSpan ev = testing::ValidEvidenceSpan("ev-" + src.id, Sprintf("snap-%04d-0", s));
    ev.start = 0;
    ev.end = 1;
    // The content of every snapshot begins with its source's title, so the first byte of the title
    // is also the first byte of the snapshot the span points to.
    ev.span_hash = hashBytes(GraphBenchTitle(s).substr(0, 1));
    add("evidence_span", ev);
  }
  // Splits the sources so that no page shares one with an item. With 1,000 sources half is 500:
  // pages 0 and 500 both rest on src-0500, while items 0 and 500 both rest on src-0000.
  const int half = shape.sources / 2;
  // Gives 4 claims a page in the focus world (4,000 / 1,000) and 10 in the lint world (25,000 /
  // 2,500).
  const int claims_per_page = shape.claims / shape.pages;
  for (int p = 0; p < shape.pages; ++p) {
    WikiPage page = testing::ValidWikiPage(Sprintf("page-%05d", p));
    const std::string src = Sprintf("src-%04d", half + p % half);
    page.source_ids = {src};
    page.title = GraphBenchTitle(p);
    // Pages 0, 3, 6 and so on get an empty summary, so the data holds pages of both kinds.
    page.summary = p % 3 ? "summary" : "";
    page.tags = {kGraphBenchWords[p % kGraphBenchWordCount], Sprintf("t%d", p % 97)};
    // The revision built after the claims takes its id from this field, which keeps the page and
    // its revision pointing at each other.
    page.current_revision_id = "rev-" + page.id;
    page.schema_id = std::string(kBuiltInKnowledgeSchemaID);
    page.created_at = Time::Date(2026, 1, 1, 0, 0, 0, 0).Add(std::chrono::minutes(p));
    page.updated_at = page.created_at;
    for (int c = 0; c < claims_per_page; ++c) {
      Claim claim = testing::ValidClaim(Sprintf("claim-%05d-%02d", p, c), page.id);
      // Multiplying by 10 gives each claim a title number of its own as long as a page has at most
      // 10 claims: claim 2 of page 3 gets 32.
      claim.value = GraphBenchTitle(p * 10 + c);
      claim.source_ids = {src};
      claim.evidence_ids = {"ev-" + src};
      claim.qualifiers.clear();
      // The page gathers its claim ids in this loop, so it can be added only once the loop has
      // ended and the list is complete.
      page.claim_ids.push_back(claim.id);
      add("claim", claim);
    }
    WikiRevision rev = testing::ValidWikiRevision(page.current_revision_id, page.id);
    rev.schema_id = page.schema_id;
    rev.source_ids = page.source_ids;
    add("wiki_revision", rev);
    add("wiki_page", page);
  }
  for (int i = 0; i < shape.items; ++i) {
    KnowledgeItem item = testing::ValidKnowledgeItem(Sprintf("item-%05d", i));
    const std::string src = Sprintf("src-%04d", i % half);
    item.source_ids = {src};
    item.evidence_ids = {"ev-" + src};
    // The shift by 7 gives item 0 the same title as page 7, so items and pages overlap in wording.
    item.title = GraphBenchTitle(i + 7);
    item.created_at = Time::Date(2026, 1, 1, 0, 0, 0, 0).Add(std::chrono::minutes(i));
    item.updated_at = item.created_at;
    add("knowledge_item", item);
  }
  for (int r = 0; r < shape.relations; ++r) {
    Relation rel = testing::ValidRelation(Sprintf("rel-%05d", r));
    rel.from_id = Sprintf("page-%05d", r % shape.pages);
    // For r = 2 this links page 2 to page 63. With 1,000 or 2,500 pages and as many relations,
    // each page gets one outgoing and one incoming link, and none links to itself, since 30r + 1
    // is never a multiple of 10.
    rel.to_id = Sprintf("page-%05d", (r * 31 + 1) % shape.pages);
    rel.type = "mentions";
    add("relation", rel);
  }
  if (!commitValues(Context::Background(), (*service)->store(), "op-bench", "bench", values)) return w;
  // The service is handed over only after the commit succeeded, so a non-null service implies the
  // full data set.
  w->service = std::move(*service);
  return w;
}

GraphBenchWorld& FocusBenchWorld() {
  // Built on the first call and then shared by both focus benchmarks. They call this before their
  // timing loops, so the build is not measured.
  static auto* world = GraphBenchMake({.pages = 1000, .items = 3000, .claims = 4000, .sources = 1000,
                                       .snapshots_per_source = 1, .relations = 1000})
                           .release();
  return *world;
}

GraphBenchWorld& LintBenchWorld() {
  // Two snapshots for each of 2,500 sources make the 5,000 snapshots. There are no items, as the
  // lint floor lists none.
  static auto* world = GraphBenchMake({.pages = 2500, .items = 0, .claims = 25000, .sources = 2500,
                                       .snapshots_per_source = 2, .relations = 2500})
                           .release();
  return *world;
}

// Every page and item is a seed at detail 0, so both limits cut the ranking.
void BM_FocusGraph(benchmark::State& state) {
  GraphBenchWorld& w = FocusBenchWorld();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  GraphRequest r;
  r.limit = state.range(0);
  for (auto _ : state) {
    auto got = FocusGraph(*w.service, r);
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_FocusGraph)->Arg(360)->Arg(2500)->Unit(benchmark::kMillisecond);

void BM_FocusGraphListsFloor(benchmark::State& state) {
  GraphBenchWorld& w = FocusBenchWorld();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  Store& store = w.service->store();
  for (auto _ : state) {
    // Each list is freed at the end of its own statement, so the nine are never in memory
    // together. The world has no entities or deletion jobs, so those two calls return no records.
    benchmark::DoNotOptimize(listDecoded<WikiPage>(store, "wiki_page"));
    benchmark::DoNotOptimize(listDecoded<Source>(store, "source"));
    benchmark::DoNotOptimize(listDecoded<Snapshot>(store, "snapshot"));
    benchmark::DoNotOptimize(listDecoded<Claim>(store, "claim"));
    benchmark::DoNotOptimize(listDecoded<Entity>(store, "entity"));
    benchmark::DoNotOptimize(listDecoded<WikiRevision>(store, "wiki_revision"));
    benchmark::DoNotOptimize(listDecoded<KnowledgeItem>(store, "knowledge_item"));
    benchmark::DoNotOptimize(listDecoded<Relation>(store, "relation"));
    benchmark::DoNotOptimize(listDecoded<DeletionJob>(store, "deletion_job"));
  }
}
BENCHMARK(BM_FocusGraphListsFloor)->Unit(benchmark::kMillisecond);

const std::vector<WikiPage>& EdgeBenchPages() {
  static const std::vector<WikiPage> pages = [] {
    std::vector<WikiPage> out;
    for (int p = 0; p < 2500; ++p) {
      WikiPage page = testing::ValidWikiPage(Sprintf("page-%05d", p));
      page.title = GraphBenchTitle(p);
      // The word repeats every 24 pages and the t tag every 97, so many pairs share one tag, but
      // both match only for pages 2,328 apart, such as 0 and 2328.
      page.tags = {kGraphBenchWords[p % kGraphBenchWordCount], Sprintf("t%d", p % 97)};
      out.push_back(std::move(page));
    }
    return out;
  }();
  return pages;
}

void BM_WikiRelationshipEdges(benchmark::State& state) {
  const std::vector<WikiPage>& pages = EdgeBenchPages();
  std::unordered_set<std::string> nodes;
  // Every page is also a node, so the edge projection is given the same full set of pages that the
  // floor pairs up.
  for (const WikiPage& p : pages) nodes.insert(p.id);
  for (auto _ : state) benchmark::DoNotOptimize(projectWikiRelationshipEdges(pages, nodes));
}
BENCHMARK(BM_WikiRelationshipEdges)->Unit(benchmark::kMillisecond);

void BM_WikiFeaturePairsFloor(benchmark::State& state) {
  std::vector<std::vector<std::string>> keys;
  for (const WikiPage& p : EdgeBenchPages()) {
    std::vector<std::string> k;
    // Weights are dropped and keys keep the order they are yielded in. The merge below depends on
    // that order being ascending; otherwise it would step past shared keys. Doing this before the
    // timing loop keeps feature extraction out of the floor.
    for (const auto& [key, weight] : wikiRelationshipFeatures(p)) k.push_back(key);
    keys.push_back(std::move(k));
  }
  for (auto _ : state) {
    size_t shared = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      // Starting at i + 1 visits each unordered pair once: 2,500 × 2,499 / 2 = 3,123,750 pairs.
      for (size_t j = i + 1; j < keys.size(); ++j) {
        auto a = keys[i].begin(), b = keys[j].begin();
        // A merge walk that advances the side with the smaller key and both sides on a match. For
        // {a, c, d} and {b, c} it steps past a, then b, counts c, and stops because the second
        // list has ended.
        while (a != keys[i].end() && b != keys[j].end()) {
          if (*a == *b) ++shared, ++a, ++b;
          else if (*a < *b) ++a;
          else ++b;
        }
      }
    }
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_WikiFeaturePairsFloor)->Unit(benchmark::kMillisecond);

void BM_RunWikiLint(benchmark::State& state) {
  GraphBenchWorld& w = LintBenchWorld();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  // This untimed run stores the report, so that the first timed run does the same work as the
  // later ones.
  if (!RunWikiLint(Context::Background(), *w.service)) return state.SkipWithError("first lint failed");
  for (auto _ : state) {
    auto got = RunWikiLint(Context::Background(), *w.service);
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_RunWikiLint)->Unit(benchmark::kMillisecond);

template <class T>
void LintFloorList(Store& store, std::string_view type, Sha256Hasher& hasher) {
  auto list = listDecoded<T>(store, type);
  // A list that cannot be read adds nothing to the hash and does not stop the benchmark.
  if (!list) return;
  for (const T& v : *list) hasher.Update(EncodePayload(v).value_or(""));
  benchmark::DoNotOptimize(list);
}

void BM_RunWikiLintFloor(benchmark::State& state) {
  GraphBenchWorld& w = LintBenchWorld();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  Store& store = w.service->store();
  for (auto _ : state) {
    // A fresh hasher for each iteration; the seven calls feed it in turn, so one digest covers all
    // the lists.
    Sha256Hasher hasher;
    LintFloorList<WikiPage>(store, "wiki_page", hasher);
    LintFloorList<WikiRevision>(store, "wiki_revision", hasher);
    LintFloorList<Claim>(store, "claim", hasher);
    LintFloorList<Source>(store, "source", hasher);
    LintFloorList<Snapshot>(store, "snapshot", hasher);
    LintFloorList<Relation>(store, "relation", hasher);
    LintFloorList<ClaimConflict>(store, "claim_conflict", hasher);
    benchmark::DoNotOptimize(hasher.SumHex());
  }
}
BENCHMARK(BM_RunWikiLintFloor)->Unit(benchmark::kMillisecond);

// The kernel's resident-set figure of this process in bytes ("VmRSS" or "VmHWM").
int64_t LintBenchStatusBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon test demands the whole field name, not just a prefix. From "VmRSS: 2048 kB", stoll
    // skips the blanks, stops at the unit and yields 2048, which times 1024 is 2,097,152 bytes.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// How far the resident set rises above its start while work runs, measured in a
// forked child so that neither the parent's heap nor earlier runs blur it: freed heap
// is given back first and the kernel's high-water mark is reset to the current set.
int64_t LintBenchPeakRise(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Has to be read after the trim and the reset, so that it and the high-water mark start from
    // the same level.
    const int64_t start = LintBenchStatusBytes("VmRSS");
    work();
    // The high-water mark also counts memory that work has already freed. With a start of 300 MiB
    // and a peak of 420 MiB the rise is 120 MiB.
    const int64_t rise = LintBenchStatusBytes("VmHWM") - start;
    (void)!::write(fds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(fds[1]);
  int64_t rise = -1;
  // The parent has closed its own write end by now, so if the child dies before writing, read
  // returns 0 instead of blocking and the result is -1.
  if (pid < 0 || ::read(fds[0], &rise, sizeof rise) != sizeof rise) rise = -1;
  ::close(fds[0]);
  // Reaps the child. The guard matters because waitpid with -1 would wait for any child of the
  // process.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return rise;
}

// The decoded seven lists held at once, as lint's inputs are, beside one lint run.
void BM_RunWikiLintPeakMemory(benchmark::State& state) {
  GraphBenchWorld& w = LintBenchWorld();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  Service& service = *w.service;
  // Stores the report in the parent before forking, so the measured child runs lint over unchanged
  // input.
  if (!RunWikiLint(Context::Background(), service)) return state.SkipWithError("first lint failed");
  int64_t lint = -1, lists = -1;
  for (auto _ : state) {
    lint = LintBenchPeakRise([&] { benchmark::DoNotOptimize(RunWikiLint(Context::Background(), service)); });
    lists = LintBenchPeakRise([&] {
      Store& store = service.store();
      // The named variables keep all seven lists alive until the lambda returns, so the peak
      // reflects their sum and not just the largest.
      auto pages = listDecoded<WikiPage>(store, "wiki_page");
      auto revisions = listDecoded<WikiRevision>(store, "wiki_revision");
      auto claims = listDecoded<Claim>(store, "claim");
      auto sources = listDecoded<Source>(store, "source");
      auto snapshots = listDecoded<Snapshot>(store, "snapshot");
      auto relations = listDecoded<Relation>(store, "relation");
      auto conflicts = listDecoded<ClaimConflict>(store, "claim_conflict");
      benchmark::DoNotOptimize(pages);
      benchmark::DoNotOptimize(revisions);
      benchmark::DoNotOptimize(claims);
      benchmark::DoNotOptimize(sources);
      benchmark::DoNotOptimize(snapshots);
      benchmark::DoNotOptimize(relations);
      benchmark::DoNotOptimize(conflicts);
    });
  }
  // A lint rise of 0 is accepted, but a list rise of 0 is refused because it is the divisor of the
  // ratio below.
  if (lint < 0 || lists <= 0) return state.SkipWithError("resident set could not be read");
  state.counters["lint_peak_MiB"] = static_cast<double>(lint) / (1 << 20);
  state.counters["lists_MiB"] = static_cast<double>(lists) / (1 << 20);
  state.counters["peak_over_lists"] = static_cast<double>(lint) / static_cast<double>(lists);
}
// Each pass overwrites both figures, so further iterations would add forks without adding to the
// report.
BENCHMARK(BM_RunWikiLintPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace kestrune::knowledge::search
