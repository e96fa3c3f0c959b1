// The deletion closure over a store of about 10,000 objects, beside listDecoded of
// the lists it reads (its floor: it must read and decode every one). The deleted
// source heads a derivation chain ten steps long (a run over its evidence, runs
// deriving from that run, ...), each step found only by a further sweep. The closure runs under the service
// lock, so the goal is at most 3 times the floor, growing with the sweeps and not with their square.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "knowledge/govern/deletion_closure.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

constexpr int kDeletionBenchSources = 1400;
constexpr int kDeletionBenchPages = 600;
constexpr int kDeletionBenchChain = 10;

struct DeletionBenchWorld {
  std::string dir;
  std::unique_ptr<Store> store;
  std::string failure = "bench store could not be made";
  ~DeletionBenchWorld() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

ReceiptEntry DeletionBenchEntry(std::string object, std::string evidence) {
  ReceiptEntry e;
  e.object_id = std::move(object);
  e.evidence_id = std::move(evidence);
  e.stage = "retrieved";
  e.content_hash = hashBytes(e.object_id);
  return e;
}

// Per source: its snapshot, span and item, a receipt and an event of it; a page with
// a claim and a revision on every other source; the chain on source 0.
std::vector<CommitValue> DeletionBenchValues() {
  std::vector<CommitValue> values;
  auto add = [&](std::string_view type, const auto& v) { values.push_back(*MakeCommitValue(type, v.id, v)); };
  for (int i = 0; i < kDeletionBenchSources; ++i) {
    const std::string n = Sprintf("%05d", i);
    Source src = testing::ValidSource("src-" + n);
    src.authorized_ops = {"read", "index"};
    src.managed_asset.reset();
    src.superseded_managed_asset_ids.clear();
    src.lineage_id = "lineage-" + n;
    add("source", src);
    add("snapshot", testing::ValidSnapshot("snap-" + n, src.id));
    add("evidence_span", testing::ValidEvidenceSpan("ev-" + n, "snap-" + n));
    KnowledgeItem item = testing::ValidKnowledgeItem("item-" + n);
    item.source_ids = {src.id};
    item.evidence_ids = {"ev-" + n};
    add("knowledge_item", item);
    ContextReceipt receipt = testing::ValidContextReceipt("receipt-" + n);
    receipt.entries = std::vector<ReceiptEntry>{DeletionBenchEntry(item.id, "ev-" + n)};
    add("context_receipt", receipt);
    KnowledgeEvent event = testing::ValidKnowledgeEvent("event-" + n);
    event.receipt_id = receipt.id;
    add("knowledge_event", event);
  }
  for (int p = 0; p < kDeletionBenchPages; ++p) {
    const std::string n = Sprintf("%05d", p);
    const std::string src = Sprintf("src-%05d", p * 2 + 1);
    WikiPage page = testing::ValidWikiPage("wiki-" + n);
    page.source_ids = {src};
    page.claim_ids = {"claim-" + n};
    page.current_revision_id = "revision-" + n;
    add("wiki_page", page);
    WikiRevision rev = testing::ValidWikiRevision("revision-" + n, page.id);
    add("wiki_revision", rev);
    Claim claim = testing::ValidClaim("claim-" + n, page.id);
    claim.source_ids = {src};
    claim.evidence_ids = {Sprintf("ev-%05d", p * 2 + 1)};
    add("claim", claim);
  }
  // The chain: a run over the deleted source's evidence, then runs each deriving
  // from the one before. Each is named before the one it derives from, so the sweep
  // that takes one has already passed the next: one more sweep per step.
  for (int step = 0; step < kDeletionBenchChain; ++step) {
    DerivationRun run =
        testing::ValidDerivationRun(Sprintf("chain-run-%02d", kDeletionBenchChain - 1 - step));
    run.input_snapshot_ids = std::vector<std::string>{"snap-00001"};
    run.evidence_ids = std::vector<std::string>{step == 0 ? "ev-00000" : "ev-00001"};
    run.output_ids = std::vector<std::string>{
        step == 0 ? "item-00002" : Sprintf("chain-run-%02d", kDeletionBenchChain - step)};
    add("derivation_run", run);
  }
  return values;
}

DeletionBenchWorld& DeletionBenchOpen() {
  static DeletionBenchWorld* world = [] {
    auto* w = new DeletionBenchWorld;
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-deletion-bench-XXXXXX").string();
    w->dir = ::mkdtemp(tmpl.data());
    auto store = OpenForStateDir(w->dir);
    if (!store) return w;
    // Receipts name a committed sequence, so they and their events come second.
    std::vector<CommitValue> values = DeletionBenchValues();
    auto derived = std::stable_partition(values.begin(), values.end(), [](const CommitValue& v) {
      return v.type != "context_receipt" && v.type != "knowledge_event";
    });
    std::vector<CommitValue> second(derived, values.end());
    values.erase(derived, values.end());
    auto made = commitValues(Context::Background(), **store, "op-bench", "bench", values);
    if (made) made = commitValues(Context::Background(), **store, "op-bench-derived", "bench", second);
    if (!made) {
      w->failure = made.error().Text();
      return w;
    }
    w->store = std::move(*store);
    return w;
  }();
  return *world;
}

void BM_DeletionClosureOfAChainOfTen(benchmark::State& state) {
  DeletionBenchWorld& w = DeletionBenchOpen();
  if (!w.store) return state.SkipWithError(w.failure.c_str());
  const std::vector<std::string> targets = {"src-00000"};
  size_t removed = 0;
  for (auto _ : state) {
    auto closure = govern::deletionClosure(*w.store, targets);
    if (!closure) return state.SkipWithError(closure.error().Text().c_str());
    removed = closure->ids.size();
    benchmark::DoNotOptimize(closure->upserts.data());
  }
  state.counters["removed"] = static_cast<double>(removed);
  state.counters["objects"] = static_cast<double>(w.store->Status().object_count);
}
BENCHMARK(BM_DeletionClosureOfAChainOfTen)->Unit(benchmark::kMillisecond);

// The floor: the lists the closure reads, listed and decoded once each.
void BM_DeletionClosureFloorListDecoded(benchmark::State& state) {
  DeletionBenchWorld& w = DeletionBenchOpen();
  if (!w.store) return state.SkipWithError(w.failure.c_str());
  Store& s = *w.store;
  for (auto _ : state) {
    size_t n = 0;
    n += listDecoded<Source>(s, "source")->size();
    n += listDecoded<Snapshot>(s, "snapshot")->size();
    n += listDecoded<EvidenceSpan>(s, "evidence_span")->size();
    n += listDecoded<KnowledgeItem>(s, "knowledge_item")->size();
    n += listDecoded<WikiPage>(s, "wiki_page")->size();
    n += listDecoded<WikiRevision>(s, "wiki_revision")->size();
    n += listDecoded<Claim>(s, "claim")->size();
    n += listDecoded<Entity>(s, "entity")->size();
    n += listDecoded<Relation>(s, "relation")->size();
    n += listDecoded<KnowledgeSet>(s, "knowledge_set")->size();
    n += listDecoded<ContextReceipt>(s, "context_receipt")->size();
    n += listDecoded<DerivationRun>(s, "derivation_run")->size();
    n += listDecoded<Candidate>(s, "candidate")->size();
    n += listDecoded<PolicyGrant>(s, "policy_grant")->size();
    n += listDecoded<PolicyDecision>(s, "policy_decision")->size();
    n += listDecoded<ClaimConflict>(s, "claim_conflict")->size();
    n += listDecoded<WikiLintReport>(s, "wiki_lint_report")->size();
    n += listDecoded<KnowledgeEvent>(s, "knowledge_event")->size();
    n += listDecoded<AIRawAudit>(s, "ai_raw_audit")->size();
    n += listDecoded<KnowledgeCompilationRun>(s, "compilation_run")->size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DeletionClosureFloorListDecoded)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge
