// The costs a tab's usage record adds to every event and every write: one usage event
// under the record's locks, a snapshot and encoding of a full record (512 runs, 2048
// capability uses) beside a plain nlohmann dump of the same data, and the strict key
// check of an 8 MiB sidecar beside a plain nlohmann parse of it (aim: within three
// times).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "desktop/telemetry/flush.h"
#include "desktop/telemetry/record.h"
#include "desktop/telemetry/sidecar_keys.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop::telemetry;

event::Event UsageEvent() {
  event::Event ev;
  ev.kind = event::Kind::kUsage;
  provider::Usage u;
  u.prompt_tokens = 1200;
  u.completion_tokens = 300;
  u.total_tokens = 1500;
  u.cache_hit_tokens = 800;
  ev.usage = u;
  provider::Pricing p;
  p.input = 2, p.output = 8, p.cache_hit = 0.5, p.currency = "USD";
  ev.pricing = p;
  ev.usage_source = "executor";
  ev.session_hit = 800;
  ev.session_miss = 400;
  return ev;
}

void BM_RecordUsage(benchmark::State& state) {
  Record record;
  event::Event ev = UsageEvent();
  for (auto _ : state) {
    ev.session_hit += 10;
    record.RecordUsage(ev);
  }
}
BENCHMARK(BM_RecordUsage);

// The same through the sink transaction, with the delayed write armed once and never
// fired, as between two flushes.
struct NoTab : TabView {
  std::string TelemetryModel() const override { return "m"; }
  std::string TelemetryProfile() const override { return "standard"; }
  std::string ControllerSessionPath() const override { return "/tmp/bench-never-written.jsonl"; }
};
struct IdleTimer : TelemetryTimer {
  bool Stop() override { return true; }
};

void BM_RecordUsageThroughTheSink(benchmark::State& state) {
  auto telemetry = TabTelemetry::Create(
      {.after_func = [](auto, auto) { return std::make_shared<IdleTimer>(); }, .save = {}, .clock = nullptr});
  NoTab tab;
  event::Event ev = UsageEvent();
  for (auto _ : state) {
    ev.session_hit += 10;
    RecordEventTelemetry(ev, [&] { return telemetry->LockTelemetryTransaction(tab); });
  }
}
BENCHMARK(BM_RecordUsageThroughTheSink);

Record& FullRecord() {
  static Record* record = [] {
    auto* r = new Record;
    event::Event ev = UsageEvent();
    for (int i = 0; i < 512; ++i) {
      r->RecordTurnStarted(i * 1000, "a-model-name", "standard");
      r->RecordUsage(ev);
      event::Event done;
      done.kind = event::Kind::kTurnDone;
      r->RecordTurnDoneEvent(i * 1000 + 500, done);
    }
    for (int i = 0; i < 2048; ++i) {
      event::Event use;
      use.kind = event::Kind::kToolDispatch;
      use.tool.capability = event::CapabilityRef{"mcp", "server-" + std::to_string(i % 7)};
      r->RecordCapabilityDispatch(i, use, "standard");
    }
    return r;
  }();
  return *record;
}

void BM_SnapshotAndEncodeFullRecord(benchmark::State& state) {
  Record& record = FullRecord();
  for (auto _ : state) benchmark::DoNotOptimize(*EncodeSnapshot(record.Snapshot(0)));
}
BENCHMARK(BM_SnapshotAndEncodeFullRecord);

void BM_NlohmannDumpOfTheSameData(benchmark::State& state) {
  const Json doc = Json(FullRecord().Snapshot(0));
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_NlohmannDumpOfTheSameData);

// A sidecar just under the read limit: the full record, its sources padded out.
const std::string& EightMiBFile() {
  static const std::string text = [] {
    TabTelemetrySnapshot s = FullRecord().Snapshot(0);
    UsageSourceStats stats;
    stats.request_count = 3, stats.prompt_tokens = 1000, stats.session_cost = 0.5,
    stats.session_currency = "$";
    std::string out = *EncodeSnapshot(s);
    for (int i = 0; out.size() < 8 * 1024 * 1024 - 512; i += 2000) {
      for (int j = i; j < i + 2000; ++j) s.usage.sources["source-" + std::to_string(j)] = stats;
      out = *EncodeSnapshot(s);
    }
    return out;
  }();
  return text;
}

void BM_UniqueKeyCheck8MiB(benchmark::State& state) {
  const std::string& text = EightMiBFile();
  for (auto _ : state) benchmark::DoNotOptimize(TelemetryJsonHasUniqueObjectKeys(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UniqueKeyCheck8MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse8MiB(benchmark::State& state) {
  const std::string& text = EightMiBFile();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
