// Capture of a 64 KiB text, with and without the literal compile, on stores of
// 10,000 and 50,000 snapshots and claims, beside the floor of a bare Commit of the
// same kind of mutations on the same store. Goal: at most 2 times the floor without a
// compile, at most 3 times with one. Run on tmpfs (TMPDIR) to measure the work
// rather than the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "knowledge/capture/hooks.h"
#include "knowledge/capture/pipeline.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::capture {
namespace {

struct PipelineBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  int next = 0;
  ~PipelineBenchWorld() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A classifier that reads the whole text once, as a real one does, and finds nothing.
std::vector<SensitiveSpan> PipelineBenchClassify(std::string_view text) {
  benchmark::DoNotOptimize(text.find("sk-live-"));
  return {};
}

// One store of n snapshots and n claims, made once per size.
PipelineBenchWorld& PipelineBenchStore(int n) {
  static std::map<int, std::unique_ptr<PipelineBenchWorld>> worlds;
  auto& slot = worlds[n];
  if (slot) return *slot;
  slot = std::make_unique<PipelineBenchWorld>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-pipeline-bench-XXXXXX").string();
  slot->dir = ::mkdtemp(tmpl.data());
  auto store = OpenForStateDir(slot->dir);
  if (!store) return *slot;
  std::vector<CommitValue> values;
  Source src = knowledge::testing::ValidSource("source-1");
  src.managed_asset.reset();
  src.superseded_managed_asset_ids.clear();
  values.push_back(*MakeCommitValue("source", src.id, src));
  values.push_back(*MakeCommitValue("snapshot", "snapshot-1",
                                    knowledge::testing::ValidSnapshot("snapshot-1", "source-1")));
  values.push_back(*MakeCommitValue("evidence_span", "evidence-1", knowledge::testing::ValidEvidenceSpan()));
  values.push_back(*MakeCommitValue("wiki_revision", "revision-1", knowledge::testing::ValidWikiRevision()));
  values.push_back(*MakeCommitValue("wiki_page", "wiki-1", knowledge::testing::ValidWikiPage("wiki-1")));
  for (int i = 2; i <= n; ++i) {
    Snapshot s = knowledge::testing::ValidSnapshot(Sprintf("snapshot-%06d", i), "source-1");
    s.content = Sprintf("Stored note %d about the release.", i);
    s.content_hash = hashBytes(s.content);
    s.version = i;
    values.push_back(*MakeCommitValue("snapshot", s.id, s));
  }
  for (int i = 0; i < n; ++i) {
    Claim c = knowledge::testing::ValidClaim(Sprintf("claim-%06d", i), "wiki-1");
    c.subject = Sprintf("Topic %d", i % 500);
    c.value = Sprintf("Statement number %d about the work in progress", i);
    c.qualifiers.clear();
    c.speaker_roles.clear();
    values.push_back(*MakeCommitValue("claim", c.id, c));
  }
  if (auto r = commitValues(Context::Background(), **store, "", "bench", values); !r) {
    fprintf(stderr, "pipeline bench commit: %s\n", r.error().Text().c_str());
  }
  ServiceHooks hooks;
  hooks.classify_sensitive_text = PipelineBenchClassify;
  FillServiceHooks(hooks);
  slot->service = std::move(*NewService(std::move(*store), std::move(hooks)));
  return *slot;
}

// 64 KiB of sentences, distinct per call.
std::string PipelineBenchText(int n) {
  std::string text = Sprintf("Capture %d.\n", n);
  for (int i = 0; text.size() < (64 << 10); ++i) {
    text += Sprintf("Sentence %d of capture %d says something about the plan. ", i, n);
  }
  text.resize(64 << 10);
  return text;
}

void BM_CapturePipeline(benchmark::State& state) {
  PipelineBenchWorld& w = PipelineBenchStore(static_cast<int>(state.range(0)));
  const bool compile = state.range(1) != 0;
  for (auto _ : state) {
    CaptureRequest r;
    r.source_type = "file";
    r.title = "Bench";
    r.location = Sprintf("/bench/%d.md", ++w.next);
    r.content = PipelineBenchText(w.next);
    r.compile_literal = compile;
    auto got = Capture(Context::Background(), *w.service, std::move(r));
    if (!got) state.SkipWithError(got.error().Text().c_str());
  }
}

// The floor: one commit of a new source, its 64 KiB snapshot, a span and an event.
void BM_BareCommit(benchmark::State& state) {
  PipelineBenchWorld& w = PipelineBenchStore(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const int n = ++w.next;
    Source src = knowledge::testing::ValidSource(Sprintf("source-floor-%d", n));
    src.managed_asset.reset();
    src.superseded_managed_asset_ids.clear();
    Snapshot snap = knowledge::testing::ValidSnapshot(Sprintf("snapshot-floor-%d", n), src.id);
    snap.content = PipelineBenchText(n);
    snap.content_hash = hashBytes(snap.content);
    EvidenceSpan span = knowledge::testing::ValidEvidenceSpan(Sprintf("evidence-floor-%d", n), snap.id);
    span.start = 0;
    span.end = static_cast<int64_t>(snap.content.size());
    span.span_hash = hashBytes(snap.content);
    KnowledgeEvent event = knowledge::testing::ValidKnowledgeEvent(Sprintf("event-floor-%d", n));
    CommitRequest req;
    req.reason = "floor";
    req.mutations = {*NewUpsert("source", src.id, src), *NewUpsert("snapshot", snap.id, snap),
                     *NewUpsert("evidence_span", span.id, span),
                     *NewUpsert("knowledge_event", event.id, event)};
    req.preconditions = {{"source", src.id, "", true}};
    auto got = w.service->store().Commit(Context::Background(), req);
    if (!got) state.SkipWithError(got.error().Text().c_str());
  }
}

BENCHMARK(BM_CapturePipeline)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCommit)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::capture
