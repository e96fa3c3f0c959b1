// Memory search over a store of about 1,000 memories (1 MB of text), beside one
// tokenising pass over the same text, so the cost of reading and ranking can be told
// from the cost of tokenising.
#include <benchmark/benchmark.h>

#include <random>

#include "base/context.h"
#include "base/format.h"
#include "fileutil/test_util.h"
#include "memory/search.h"
#include "memory/store.h"
#include "retrieval/bm25.h"
#include "retrieval/tokens.h"

namespace kestrune {
namespace {

constexpr int kMemories = 1000;
constexpr size_t kBodyBytes = 1000;

std::string Body(std::mt19937& rng) {
  static const char* const kWords[] = {"deploy",  "build",   "cache",  "module", "server", "request", "token",
                                       "session", "memory",  "prefer", "tabs",   "review", "branch",  "release",
                                       "config",  "部署",    "缓存",   "設定",   "テスト", "배포",    "quota",
                                       "latency", "timeout", "retry",  "schema", "index",  "archive", "owner"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string body;
  while (body.size() < kBodyBytes) {
    body += kWords[pick(rng)];
    body += body.size() % 7 == 0 ? ".\n" : " ";
  }
  return body;
}

struct Corpus {
  fileutil::testing::TempDir tmp;
  memory::Store store;
  std::string all_text;

  Corpus() : store(memory::StoreFor(tmp.path(), "/bench/workspace")) {
    std::mt19937 rng(42);
    for (int i = 0; i < kMemories; ++i) {
      memory::Memory m{.name = Sprintf("memory-%04d", i),
                       .title = "",
                       .description = Sprintf("fact number %d", i),
                       .type = i % 4 == 0 ? "user" : "project",
                       .body = Body(rng)};
      all_text += m.body + "\n";
      if (auto r = store.Save(m); r.err) std::abort();
    }
  }
};

Corpus& SharedCorpus() {
  static Corpus corpus;
  return corpus;
}

void BM_MemorySearch(benchmark::State& state) {
  Corpus& c = SharedCorpus();
  for (auto _ : state) {
    auto hits = memory::detail::searchMemories(Context::Background(), c.store, "deploy cache timeout", 8, "");
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.all_text.size()));
}
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond);

void BM_TokenizeCorpus(benchmark::State& state) {
  Corpus& c = SharedCorpus();
  for (auto _ : state) {
    auto tokens = retrieval::Tokens(c.all_text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c.all_text.size()));
}
BENCHMARK(BM_TokenizeCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune
