// Context assembly over the store of the search benchmarks: a regular search for
// "ocean" with three ready knowledge sets as branches, beside the same four searches
// alone. What assembly adds (reading every claim and evidence span, the blocks, the
// receipt commit) should cost at most half again: the goal is the assembly's p50 at
// most 1.5 times the searches' p50.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "knowledge/govern/knowledge_sets.h"
#include "knowledge/govern/set_evaluation.h"
#include "knowledge/policy.h"
#include "knowledge/search/context_assembly.h"
#include "knowledge/search/search.h"
#include "search_bench_world.h"

namespace kestrune::knowledge::search {
namespace {

using bench::SearchBenchOpen;
using bench::SearchBenchWorld;

double ContextPercentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(p * static_cast<double>(s.size())))];
}

// Three evaluated sets over all knowledge, one bounded by sources; made once.
const std::vector<KnowledgeSet>& ContextBenchSets(Service& service) {
  static const std::vector<KnowledgeSet> sets = [&] {
    std::vector<KnowledgeSet> out;
    const govern::KnowledgeSetRequest requests[] = {
        {.name = "ocean", .retrieval_scope = "all_knowledge", .query = "ocean"},
        {.name = "river", .retrieval_scope = "all_knowledge", .query = "ocean river"},
        {.name = "sources",
         .retrieval_scope = "selected_sources",
         .query = "ocean",
         .source_ids = {"src-000", "src-050", "src-051"}},
    };
    for (const govern::KnowledgeSetRequest& r : requests) {
      auto saved = govern::SaveKnowledgeSet(Context::Background(), service, r);
      if (!saved) return std::vector<KnowledgeSet>{};
      auto done = govern::EvaluateKnowledgeSet(Context::Background(), service, saved->id);
      if (!done || done->evaluation_state != "complete") return std::vector<KnowledgeSet>{};
      out.push_back(*done);
    }
    return out;
  }();
  return sets;
}

AssembleContextRequest ContextBenchRequest(const std::vector<KnowledgeSet>& sets) {
  AssembleContextRequest r;
  r.search.query = "ocean";
  r.search.scope = "all_knowledge";
  r.session_path = "/bench/session.jsonl";
  for (const KnowledgeSet& s : sets) r.knowledge_set_ids.push_back(s.id);
  return r;
}

void BM_AssembleContextWithThreeSets(benchmark::State& state) {
  SearchBenchWorld& w = SearchBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  const auto& sets = ContextBenchSets(*w.service);
  if (sets.size() != 3) return state.SkipWithError("bench sets could not be evaluated");
  const AssembleContextRequest request = ContextBenchRequest(sets);
  for (auto _ : state) {
    auto got = AssembleContext(Context::Background(), *w.service, request);
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_AssembleContextWithThreeSets)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return ContextPercentile(v, 0.5); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return ContextPercentile(v, 0.95); });

// The regular search and the three branch searches, with the readiness checks.
void BM_FourSearchesAlone(benchmark::State& state) {
  SearchBenchWorld& w = SearchBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  const auto& sets = ContextBenchSets(*w.service);
  if (sets.size() != 3) return state.SkipWithError("bench sets could not be evaluated");
  const AssembleContextRequest request = ContextBenchRequest(sets);
  for (auto _ : state) {
    auto regular = Search(*w.service, request.search);
    if (!regular) return state.SkipWithError(regular.error().Text().c_str());
    benchmark::DoNotOptimize(regular);
    for (const KnowledgeSet& s : sets) {
      auto ready = ReadyKnowledgeSet(*w.service, s.id);
      if (!ready) return state.SkipWithError(ready.error().Text().c_str());
      auto branch = Search(*w.service, contextBranchSearchRequest(request.search, *ready));
      if (!branch) return state.SkipWithError(branch.error().Text().c_str());
      benchmark::DoNotOptimize(branch);
    }
  }
}
BENCHMARK(BM_FourSearchesAlone)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return ContextPercentile(v, 0.5); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return ContextPercentile(v, 0.95); });

}  // namespace
}  // namespace kestrune::knowledge::search
