// The parse of a knowledge request written in chat, on a 200-character and an 8 KiB
// request, beside the floor of one search of every compiled pattern over the same
// text. The goal is at most 1.5 times the floor, which also shows that no pattern is
// compiled per call.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <string>

#include "base/strings.h"
#include "knowledge/capture/intent.h"

namespace kestrune::knowledge::capture {
namespace {

// A request of at least the given size in characters: a real retrieval request,
// then ordinary chat text in both languages, an exclusion at the end.
std::string IntentBenchRequest(size_t characters) {
  std::string out = "帮我检索知识库里跟部署流程相关的资料，";
  const std::string filler[] = {"上线之前需要确认数据库迁移脚本已经在预发布环境跑过，",
                                "and the rollback plan was reviewed by the team, ",
                                "另外请注意监控告警的阈值设置，",
                                "we also keep the runbook next to the service code. "};
  for (size_t i = 0; strings::RuneCount(out) < characters; ++i) out += filler[i % std::size(filler)];
  out += "排除草稿";
  return out;
}

void BM_ParseKnowledgeIntent(benchmark::State& state) {
  const std::string text = IntentBenchRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    KnowledgeIntentPlan plan = ParseKnowledgeIntent(text, true);
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseKnowledgeIntent)->Arg(200)->Arg(8 << 10);

void BM_IntentPatternFloor(benchmark::State& state) {
  const std::string text = IntentBenchRequest(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int matched = 0;
    for (const IntentPattern& p : knowledgeIntentPatterns())
      matched += RE2::PartialMatch(text, *p.pattern) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_IntentPatternFloor)->Arg(200)->Arg(8 << 10);

}  // namespace
}  // namespace kestrune::knowledge::capture
