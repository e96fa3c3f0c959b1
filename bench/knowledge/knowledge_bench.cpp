// Reading stored payloads, and the token estimate. Every store load decodes every
// live object: reading 10,000 payloads of mixed types straight from their text is
// measured beside parsing each into a Json tree and decoding that (the goal: at least
// twice as fast). The estimate over 1 MiB of mixed Chinese and English is measured
// beside one plain UTF-8 decoding pass over the same bytes (the goal: within 3 times).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <random>

#include "base/strings.h"
#include "knowledge/records_test_util.h"
#include "knowledge/token_budget.h"

namespace kestrune::knowledge {
namespace {

constexpr int kBenchPayloads = 10000;

struct BenchPayload {
  const testing::RecordCodec* codec;
  std::string text;
};

// The golden payloads of every type, round-robin, each with an id of its own and of
// its own length.
const std::vector<BenchPayload>& BenchPayloads() {
  static const std::vector<BenchPayload> payloads = [] {
    std::vector<BenchPayload> out;
    std::mt19937 rng(11);
    for (int i = 0; i < kBenchPayloads; ++i) {
      const testing::RecordCodec& codec = testing::kRecordCodecs[static_cast<size_t>(i) % testing::kRecordCodecs.size()];
      std::ifstream in(std::string(KESTRUNE_TESTDATA) + "/golden/" + std::string(codec.type) + ".json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A text member of its own length, as stored bodies differ.
      std::string id_end = std::to_string(i);
      id_end.append(1, '-').append(rng() % 2000, 'w').append(1, '"');
      text = strings::ReplaceAll(text, "-golden\"", id_end);
      out.push_back({&codec, std::move(text)});
    }
    return out;
  }();
  return payloads;
}

void BM_DecodePayloadText(benchmark::State& state) {
  const auto& payloads = BenchPayloads();
  for (auto _ : state) {
    for (const BenchPayload& p : payloads) {
      Error err = p.codec->decode(p.text);
      if (err) state.SkipWithError(err.Text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBenchPayloads);
}
BENCHMARK(BM_DecodePayloadText)->Unit(benchmark::kMillisecond);

void BM_DecodePayloadParsedTree(benchmark::State& state) {
  const auto& payloads = BenchPayloads();
  for (auto _ : state) {
    for (const BenchPayload& p : payloads) {
      Error err = p.codec->decode_parsed(p.text);
      if (err) state.SkipWithError(err.Text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBenchPayloads);
}
BENCHMARK(BM_DecodePayloadParsedTree)->Unit(benchmark::kMillisecond);

const std::string& BenchMixedText() {
  static const std::string text = [] {
    static const char* const kWords[] = {"knowledge", "compile", "source", "evidence", "知识", "编译",
                                         "来源",      "证据",    "page",   "claim,",   "维基。", "2026"};
    std::mt19937 rng(5);
    std::string t;
    while (t.size() < (1u << 20)) {
      t += kWords[rng() % std::size(kWords)];
      t += rng() % 9 == 0 ? "\n" : " ";
    }
    return t;
  }();
  return text;
}

void BM_EstimateKnowledgeTokens(benchmark::State& state) {
  const std::string& text = BenchMixedText();
  for (auto _ : state) benchmark::DoNotOptimize(estimateKnowledgeTokens(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EstimateKnowledgeTokens)->Unit(benchmark::kMillisecond);

void BM_DecodeUTF8Pass(benchmark::State& state) {
  const std::string& text = BenchMixedText();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < text.size();) {
      const strings::DecodedRune r = strings::DecodeRune(text, i);
      sum += r.rune;
      i += r.size;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeUTF8Pass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge
