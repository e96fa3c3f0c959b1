// Claim conflict detection of 64 new claims against 20,000 and 50,000 stored claims,
// beside the floor of listing those claims and making each one's comparison form
// once. Each stored claim's normalised fields and high-impact matches are worked out
// once per detection, not once per pair; the goal is at most 2 times the floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "knowledge/capture/claim_conflicts.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::capture {
namespace {

struct CaptureBenchWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  ~CaptureBenchWorld() {
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Claim CaptureBenchClaim(const std::string& id, int i) {
  Claim c = knowledge::testing::ValidClaim(id, "wiki-1");
  c.subject = Sprintf("Topic %d", i % 500);
  c.predicate = "原文陈述";
  // A few claims touch a high-impact kind, as in real pages; most are plain text.
  c.value = i % 100 == 0 ? Sprintf("The budget of item %d is fixed", i)
                         : Sprintf("Statement number %d about the work in progress", i);
  c.qualifiers.clear();
  c.speaker_roles.clear();
  c.project_ids = {Sprintf("project-%d", i % 3)};
  return c;
}

// One store of n claims on one page, made once per size.
Service& CaptureBenchStore(int n) {
  static std::map<int, std::unique_ptr<CaptureBenchWorld>> worlds;
  auto& slot = worlds[n];
  if (slot) return *slot->service;
  slot = std::make_unique<CaptureBenchWorld>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-capture-bench-XXXXXX").string();
  slot->dir = ::mkdtemp(tmpl.data());
  auto store = OpenForStateDir(slot->dir);
  std::vector<CommitValue> values;
  Source src = knowledge::testing::ValidSource("source-1");
  src.managed_asset.reset();
  src.superseded_managed_asset_ids.clear();
  Snapshot snap = knowledge::testing::ValidSnapshot("snapshot-1", "source-1");
  WikiPage page = knowledge::testing::ValidWikiPage("wiki-1");
  values.push_back(*MakeCommitValue("source", src.id, src));
  values.push_back(*MakeCommitValue("snapshot", snap.id, snap));
  values.push_back(*MakeCommitValue("evidence_span", "evidence-1", knowledge::testing::ValidEvidenceSpan()));
  values.push_back(*MakeCommitValue("wiki_revision", "revision-1", knowledge::testing::ValidWikiRevision()));
  values.push_back(*MakeCommitValue("wiki_page", page.id, page));
  for (int i = 0; i < n; ++i) {
    const Claim c = CaptureBenchClaim(Sprintf("claim-%06d", i), i);
    values.push_back(*MakeCommitValue("claim", c.id, c));
  }
  if (store) {
    auto r = commitValues(Context::Background(), **store, "", "bench", values);
    if (!r) fprintf(stderr, "capture bench commit: %s\n", r.error().Text().c_str());
    slot->service = std::move(*NewService(std::move(*store)));
  }
  return *slot->service;
}

std::vector<Claim> CaptureBenchNew() {
  std::vector<Claim> out;
  for (int i = 0; i < 64; ++i) out.push_back(CaptureBenchClaim(Sprintf("claim-new-%02d", i), i * 31 + 3));
  return out;
}

void BM_DetectClaimConflicts(benchmark::State& state) {
  Service& service = CaptureBenchStore(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<Claim> fresh = CaptureBenchNew();
    auto got = detectClaimConflicts(service, fresh, Time::Date(2026, 4, 1, 0, 0, 0, 0));
    if (!got) state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}

// The floor: the listing and one normalisation of every stored claim.
void BM_ListAndNormaliseClaims(benchmark::State& state) {
  Service& service = CaptureBenchStore(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto claims = listDecoded<Claim>(service.store(), "claim");
    if (!claims) state.SkipWithError(claims.error().Text().c_str());
    size_t n = 0;
    for (const Claim& c : *claims) {
      n +=
          normalizeText(c.subject).size() + normalizeText(c.predicate).size() + normalizeText(c.value).size();
    }
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_DetectClaimConflicts)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListAndNormaliseClaims)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::capture
