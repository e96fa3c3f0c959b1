// The usage overview reads up to 100,000 telemetry sidecars per scan: the strict
// decoder of a full sidecar (512 runs, 2048 capability uses, written by the real
// encoder) beside ParseJson of the same bytes, which builds a tree and checks
// nothing. Aim: at least as fast.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/json_tokens.h"
#include "desktop/overview/reader.h"
#include "desktop/telemetry/snapshot.h"

namespace {

using namespace kestrune;

// Builds one large telemetry snapshot, encodes it, and times three ways of reading the resulting
// bytes: the overview's decoder, the general JSON parser and the bare tokenizer. The string is
// built on the first call and shared from then on. Each benchmark takes its reference before its
// timed loop, so building and encoding stay out of the figures. All three report bytes per second
// over the same input, so their rates compare directly.
const std::string& FullSidecar() {
  static const std::string bytes = [] {
    desktop::telemetry::TabTelemetrySnapshot snap = desktop::telemetry::EmptyUnknownSnapshot();
    snap.generation = 41;
    snap.usage.total_tokens = 123456789;
    for (int i = 0; i < 512; ++i) {
      desktop::telemetry::SessionRunUsage run;
      run.completed_at = 1767225600000 + i * 60000;
      run.duration_ms = 1000 + i;
      run.model = "provider-model-" + std::to_string(i % 7);
      run.profile = i % 2 == 0 ? "standard" : "student";
      // Every fifth run fails and carries a failure code, so both empty and filled codes occur:
      // run 10 is "failed" with "tool_error", run 11 "completed" with "".
      run.outcome = i % 5 == 0 ? "failed" : "completed";
      run.failure_code = i % 5 == 0 ? "tool_error" : "";
      run.request_count = 3;
      run.usage_known = true;
      run.pricing_known = true;
      run.mixed_currency = false;
      run.prompt_tokens = 12000 + i;
      run.completion_tokens = 800 + i;
      run.cache_hit_tokens = 9000;
      run.cache_miss_tokens = 3000;
      run.cost = 0.0123 * i;
      run.currency = "$";
      snap.runs.push_back(run);
    }
    for (int i = 0; i < 2048; ++i) {
      desktop::telemetry::SessionCapabilityUsageEvent ev;
      ev.kind = i % 3 == 0 ? "tool" : i % 3 == 1 ? "skill" : "mcp";
      ev.name = "capability_name_" + std::to_string(i % 40);
      ev.profile = "standard";
      ev.used_at = 1767225600000 + i * 1000;
      ev.result_known = true;
      ev.duration_known = true;
      // Multiples of 9 are also multiples of 3, so only "tool" events are ever marked failed:
      // event 9 fails, while event 10, a "skill", does not.
      ev.failed = i % 9 == 0;
      ev.duration_ms = 40 + i % 100;
      ev.sequence = static_cast<uint64_t>(i);
      snap.capability_events.push_back(ev);
    }
    snap.history_unknown = false;
    return desktop::telemetry::EncodeSnapshot(snap).value();
  }();
  return bytes;
}

void BM_DecodeTelemetrySidecar(benchmark::State& state) {
  const std::string& bytes = FullSidecar();
  for (auto _ : state) {
    // Made anew in each iteration, since reading moves the tokenizer forward through the bytes.
    json::Tokenizer tok(bytes);
    auto rec = desktop::overview::DecodeSettingsOverviewTelemetry(tok);
    // The 512 must match the run count in FullSidecar. A failed decode is caught first, before its
    // runs are looked at.
    if (!rec || rec->runs.size() != 512) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeTelemetrySidecar);

void BM_ParseJsonTelemetrySidecar(benchmark::State& state) {
  const std::string& bytes = FullSidecar();
  for (auto _ : state) {
    auto parsed = ParseJson(bytes);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseJsonTelemetrySidecar);

// The tokenizer alone, every token of the same bytes.
void BM_TokenizeTelemetrySidecar(benchmark::State& state) {
  const std::string& bytes = FullSidecar();
  for (auto _ : state) {
    json::Tokenizer tok(bytes);
    size_t n = 0;
    for (;;) {
      auto t = tok.Next();
      // A failed token ends the count just as the end token does, and is tested first because it
      // has no kind to read.
      if (!t || t->kind == json::TokenKind::kEnd) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TokenizeTelemetrySidecar);

}  // namespace
