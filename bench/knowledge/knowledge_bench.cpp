// Reading stored payloads, and the token estimate. Every store load decodes every
// live object: reading 10,000 payloads of mixed types straight from their text is
// measured beside parsing each into a Json tree and decoding that (the goal: at least
// twice as fast). The estimate over 1 MiB of mixed Chinese and English is measured
// beside one plain UTF-8 decoding pass over the same bytes (the goal: within 3 times).
// The store invariants over states of 10,000 and 50,000 live objects with a
// one-object commit are measured beside decoding the same payloads alone (the goal:
// at most 1.5 times that floor), as every commit runs them over the whole state.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>

#include "base/strings.h"
#include "knowledge/invariants.h"
#include "knowledge/records_test_util.h"
#include "knowledge/validation_fixtures.h"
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

namespace kestrune::knowledge {
namespace {

// A consistent state of n live objects: sources, each with a snapshot, an evidence
// span and a knowledge item resting on them.
struct BenchState {
  std::map<std::string, std::map<std::string, std::string>> payloads;
  // Payloads by object hash, as a content-addressed store finds them.
  std::unordered_map<std::string, std::string> by_hash;
  StoreView view;
  std::vector<Mutation> commit;
};

std::unique_ptr<BenchState> BenchMakeState(int n) {
  auto s = std::make_unique<BenchState>();
  for (int i = 0; i < n / 4; ++i) {
    const std::string k = std::to_string(i);
    Source source = testing::ValidSource("source-" + k);
    Snapshot snap = testing::ValidSnapshot("snapshot-" + k, source.id);
    EvidenceSpan span = testing::ValidEvidenceSpan("evidence-" + k, snap.id);
    KnowledgeItem item = testing::ValidKnowledgeItem("knowledge-" + k);
    item.source_ids = {source.id};
    item.evidence_ids = {span.id};
    s->payloads["source"][source.id] = *EncodePayload(source);
    s->payloads["snapshot"][snap.id] = *EncodePayload(snap);
    s->payloads["evidence_span"][span.id] = *EncodePayload(span);
    s->payloads["knowledge_item"][item.id] = *EncodePayload(item);
  }
  for (const auto& [type, ids] : s->payloads) {
    for (const auto& [id, payload] : ids) {
      const std::string hash = hashBytes(payload);
      s->view.live[type][id] = hash;
      s->by_hash[hash] = payload;
    }
  }
  const BenchState* self = s.get();
  s->view.read = [self](std::string_view, std::string_view, std::string_view hash) -> Result<std::string> {
    return self->by_hash.find(std::string(hash))->second;
  };
  s->view.head_sequence = 1;
  KnowledgeItem changed = testing::ValidKnowledgeItem("knowledge-0");
  changed.source_ids = {"source-0"};
  changed.evidence_ids = {"evidence-0"};
  changed.title = "Changed";
  s->commit.push_back(Mutation{std::string(kMutationUpsert), "knowledge_item", changed.id, *EncodePayload(changed)});
  return s;
}

void BM_ValidateProspectiveState(benchmark::State& state) {
  const auto s = BenchMakeState(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Error err = validateProspectiveState(s->view, s->commit, false);
    if (err) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_ValidateProspectiveState)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The floor: decoding the same payloads, as the check must.
void BM_DecodeStatePayloads(benchmark::State& state) {
  const auto s = BenchMakeState(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& [type, ids] : s->payloads) {
      for (const auto& [id, payload] : ids) {
        Error err;
        if (type == "source") {
          Source v;
          err = DecodePayload(payload, &v);
        } else if (type == "snapshot") {
          Snapshot v;
          err = DecodePayload(payload, &v);
        } else if (type == "evidence_span") {
          EvidenceSpan v;
          err = DecodePayload(payload, &v);
        } else {
          KnowledgeItem v;
          err = DecodePayload(payload, &v);
        }
        if (err) state.SkipWithError(err.Text().c_str());
      }
    }
  }
}
BENCHMARK(BM_DecodeStatePayloads)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge
