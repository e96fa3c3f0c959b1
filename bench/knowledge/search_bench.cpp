// Knowledge search over 5,000 items and 1,000 wiki pages of 10 claims each, about 1%
// of the documents matching: with a current search projection (only the candidates
// are decoded) beside a stale one (the full pass, which also rewrites the file); the
// goal is the current projection at least 5 times faster, read from the p50 and p95
// rows. And the search tokenizer over 1 MiB of mixed Chinese and English beside the
// retrieval tokenizer over the same bytes; the goal is within 2 times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/schema.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/search/terms.h"
#include "knowledge/service.h"
#include "knowledge/validation_fixtures.h"
#include "retrieval/tokens.h"
#include "search_bench_world.h"

namespace kestrune::knowledge::search {
namespace {

using bench::SearchBenchOpen;
using bench::SearchBenchWorld;

SearchRequest BenchQuery() {
  SearchRequest r;
  r.query = "ocean";
  r.scope = "all_knowledge";
  return r;
}

double Percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(p * static_cast<double>(s.size())))];
}

void BM_SearchWithCurrentProjection(benchmark::State& state) {
  SearchBenchWorld& w = SearchBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  if (!Search(*w.service, BenchQuery())) return state.SkipWithError("search failed");  // writes the file
  if (!ReadSearchIndexStatus(*w.service).current) return state.SkipWithError("projection not current");
  for (auto _ : state) {
    auto got = Search(*w.service, BenchQuery());
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SearchWithCurrentProjection)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return Percentile(v, 0.5); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return Percentile(v, 0.95); });

void BM_SearchWithStaleProjection(benchmark::State& state) {
  SearchBenchWorld& w = SearchBenchOpen();
  if (!w.service) return state.SkipWithError("bench store could not be made");
  for (auto _ : state) {
    state.PauseTiming();
    (void)purgeManagedSearchProjection(*w.service);
    state.ResumeTiming();
    auto got = Search(*w.service, BenchQuery());
    if (!got) return state.SkipWithError(got.error().Text().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_SearchWithStaleProjection)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return Percentile(v, 0.5); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return Percentile(v, 0.95); });

const std::string& MixedMiB() {
  static const std::string text = [] {
    const std::string chunk = "知识库检索 supports hybrid retrieval, 中文分词与 English tokens; 2024年 notes. ";
    std::string s;
    while (s.size() < (size_t{1} << 20)) s += chunk;
    return s;
  }();
  return text;
}

void BM_SearchTokenizeMixedMiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tokenize(MixedMiB()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MixedMiB().size()));
}
BENCHMARK(BM_SearchTokenizeMixedMiB)->Unit(benchmark::kMillisecond);

void BM_RetrievalTokensMixedMiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(retrieval::Tokens(MixedMiB()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MixedMiB().size()));
}
BENCHMARK(BM_RetrievalTokensMixedMiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::search
