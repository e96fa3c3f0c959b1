// The overview's two passes over a user's sessions. The scan of 10,000 sessions
// (transcript, metadata and telemetry each, written by the real writers) on tmpfs,
// beside a plain lstat, open, read and close of the two files it reads per session,
// also in turns within one run; aim: within 3 times. The aggregation of 100,000
// session records of 20 runs each, beside a loop that only sums their token fields;
// aim: within 10 times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "base/format.h"
#include "base/json_tokens.h"
#include "desktop/overview/aggregate.h"
#include "desktop/overview/scan.h"
#include "desktop/telemetry/sidecar.h"
#include "desktop/telemetry/snapshot.h"

namespace {

using namespace kestrune;
using namespace kestrune::desktop::overview;

constexpr int kBenchSessions = 10000;

void BenchWrite(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::close(fd);
}

std::string BenchRead(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// One folder on tmpfs, made once: the first session by the writers, the rest copies.
// The name is never destroyed: the clean-up registered below runs after the
// destructors of statics made before it returned, and still needs it.
const std::string& BenchFolder() {
  static const std::string& dir = *new std::string([] {
    char tmpl[] = "/dev/shm/kestrune-overview-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    const std::string root = tmpl;
    const std::string first = root + "/s00000.jsonl";
    BenchWrite(first, "{}\n");
    agent::BranchMeta meta;
    meta.id = "s00000";
    meta.created_at = Time::UnixMilli(1767225600000);
    meta.schema_version = 1;
    if (!agent::SaveBranchMeta(first, meta).ok()) std::abort();
    desktop::telemetry::TabTelemetrySnapshot snap = desktop::telemetry::EmptyUnknownSnapshot();
    snap.history_unknown = false;
    for (int i = 0; i < 3; ++i) {
      desktop::telemetry::SessionRunUsage run;
      run.completed_at = 1767225600000 + i * 60000;
      run.outcome = "completed";
      run.profile = "standard";
      run.model = "provider-model";
      run.usage_known = true;
      run.prompt_tokens = 100;
      snap.runs.push_back(run);
    }
    if (!desktop::telemetry::DefaultTelemetrySave(desktop::telemetry::TelemetrySidecarPath(first), snap)
             .written) {
      std::abort();
    }
    const std::string meta_bytes = BenchRead(first + ".meta");
    const std::string telemetry_bytes = BenchRead(first + ".telemetry.json");
    for (int i = 1; i < kBenchSessions; ++i) {
      const std::string s = root + Sprintf("/s%05d.jsonl", i);
      BenchWrite(s, "{}\n");
      BenchWrite(s + ".meta", meta_bytes);
      BenchWrite(s + ".telemetry.json", telemetry_bytes);
    }
    std::atexit([] {
      const std::string& cmd_dir = BenchFolder();
      for (int i = 0; i < kBenchSessions; ++i) {
        const std::string s = cmd_dir + Sprintf("/s%05d.jsonl", i);
        ::unlink(s.c_str());
        ::unlink((s + ".meta").c_str());
        ::unlink((s + ".telemetry.json").c_str());
      }
      ::unlink((cmd_dir + "/s00000.jsonl.meta.lock").c_str());  // the metadata writer's lock
      ::rmdir(cmd_dir.c_str());
    });
    return root;
  }());
  return dir;
}

// One scan of the folder; false when it failed or missed a session.
bool ScanOnce(const std::vector<SettingsOverviewRoot>& roots) {
  int64_t records = 0;
  auto result = DiscoverSettingsOverviewSources(roots, [&](const SettingsOverviewSessionRecord&) {
    ++records;
    return Error{};
  });
  benchmark::DoNotOptimize(result);
  return result && records == kBenchSessions;
}

void BM_ScanTenThousandSessions(benchmark::State& state) {
  const auto [roots, reasons] = CanonicalSettingsOverviewRoots({BenchFolder()});
  for (auto _ : state) {
    if (!ScanOnce(roots)) state.SkipWithError("scan failed");
  }
}
BENCHMARK(BM_ScanTenThousandSessions)->Unit(benchmark::kMillisecond);

// The floor: the two files the scan reads per session, each lstat-ed, opened, read
// and closed.
class PlainRead {
 public:
  PlainRead() {
    const std::string root = BenchFolder();
    for (int i = 0; i < kBenchSessions; ++i) {
      const std::string s = root + Sprintf("/s%05d.jsonl", i);
      paths_.push_back(s + ".meta");
      paths_.push_back(s + ".telemetry.json");
    }
  }
  size_t Once() {
    size_t bytes = 0;
    for (const std::string& p : paths_) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buf_, sizeof buf_)) > 0;) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
    return bytes;
  }

 private:
  std::vector<std::string> paths_;
  char buf_[64 * 1024];
};

void BM_PlainReadOfTheSameFiles(benchmark::State& state) {
  PlainRead plain;
  for (auto _ : state) benchmark::DoNotOptimize(plain.Once());
}
BENCHMARK(BM_PlainReadOfTheSameFiles)->Unit(benchmark::kMillisecond);

// The goal's two figures in turns within one run, so that a slower moment of the
// machine weighs on both alike: each iteration one scan and one floor, and the ratio
// of their sums.
void BM_ScanBesideFloorInTurns(benchmark::State& state) {
  const auto [roots, reasons] = CanonicalSettingsOverviewRoots({BenchFolder()});
  PlainRead plain;
  std::chrono::steady_clock::duration scan{}, floor{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!ScanOnce(roots)) state.SkipWithError("scan failed");
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain.Once());
    const auto t2 = std::chrono::steady_clock::now();
    scan += t1 - t0;
    floor += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["scan_ms"] = std::chrono::duration<double, std::milli>(scan).count() / n;
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() / n;
  state.counters["ratio"] =
      floor.count() > 0 ? static_cast<double>(scan.count()) / static_cast<double>(floor.count()) : 0;
}
BENCHMARK(BM_ScanBesideFloorInTurns)->Unit(benchmark::kMillisecond);

constexpr int kBenchRecords = 100000;
constexpr int kBenchDistinct = 1000;  // telemetry shapes; every record has a key of its own

// Mutable: the aggregation bench gives each consumed record a key of its own. Each
// record's telemetry is written by the real encoder and read by the scan's decoder,
// so it holds what a scanned one holds.
std::vector<SettingsOverviewSessionRecord>& BenchRecords() {
  static std::vector<SettingsOverviewSessionRecord> records = [] {
    std::vector<SettingsOverviewSessionRecord> out;
    const int64_t now = 1781700000000;  // mid 2026
    for (int s = 0; s < kBenchDistinct; ++s) {
      SettingsOverviewSessionRecord r;
      r.meta = SettingsOverviewRecordMeta{};
      r.meta_state = 1;
      desktop::telemetry::TabTelemetrySnapshot snap = desktop::telemetry::EmptyUnknownSnapshot();
      snap.history_unknown = false;
      int64_t oldest = 0;
      for (int i = 0; i < 20; ++i) {
        desktop::telemetry::SessionRunUsage run;
        run.completed_at = now - (static_cast<int64_t>(s) * 7919 + i * 104729) % (300LL * 86400000);
        run.duration_ms = 1000 + i;
        run.model = Sprintf("model-%d", (s + i) % 9);
        run.profile = i % 3 == 0 ? "student" : "standard";
        run.outcome = "completed";
        run.request_count = 2;
        run.usage_known = run.pricing_known = true;
        run.mixed_currency = false;
        run.prompt_tokens = 1000 + i;
        run.completion_tokens = 200 + s % 50;
        run.cache_hit_tokens = 300;
        run.cache_miss_tokens = 700;
        run.cost = 0.0013 * (i + 1);
        run.currency = "USD";
        oldest = oldest == 0 ? run.completed_at : std::min(oldest, run.completed_at);
        snap.runs.push_back(run);
      }
      snap.retention.oldest_retained_at = oldest;
      const std::string bytes = desktop::telemetry::EncodeSnapshot(snap).value();
      json::Tokenizer tok(bytes);
      auto t = DecodeSettingsOverviewTelemetry(tok);
      if (!t || t->runs.size() != 20 || t->history_unknown) std::abort();
      r.telemetry = std::move(*t);
      r.telemetry_state = 1;
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

void BM_AggregateHundredThousandSessions(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  std::vector<SettingsOverviewSessionRecord>& shapes = BenchRecords();
  NormalizedSettingsOverviewRequest q;
  q.range = "365d";
  q.granularity = "day";
  q.profile = "all";
  q.request_key = SettingsOverviewCanonicalKey(q.range, q.granularity, q.profile);
  const Time now = Time::UnixMilli(1781700000000);
  for (auto _ : state) {
    auto agg = NewSettingsOverviewAggregation(q, now, LocalZone::Current());
    if (!agg) {
      state.SkipWithError("setup failed");
      break;
    }
    for (int i = 0; i < kBenchRecords; ++i) {
      SettingsOverviewSessionRecord& shaped = shapes[i % kBenchDistinct];
      shaped.session_key[0] = static_cast<uint8_t>(i & 0xFF);
      shaped.session_key[1] = static_cast<uint8_t>((i >> 8) & 0xFF);
      shaped.session_key[2] = static_cast<uint8_t>((i >> 16) & 0xFF);
      shaped.session_key[3] = 1;
      (*agg)->Consume(shaped);
    }
    SettingsOverviewComputed view = (*agg)->Finish(0, {});
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_AggregateHundredThousandSessions)->Unit(benchmark::kMillisecond);

void BM_SumTokenFieldsOnly(benchmark::State& state) {
  const std::vector<SettingsOverviewSessionRecord>& shapes = BenchRecords();
  for (auto _ : state) {
    int64_t total = 0;
    for (int i = 0; i < kBenchRecords; ++i) {
      for (const SettingsOverviewRunRecord& run : shapes[i % kBenchDistinct].telemetry->runs) {
        total += run.prompt_tokens + run.completion_tokens;
      }
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SumTokenFieldsOnly)->Unit(benchmark::kMillisecond);

// A second floor, beside the first: a loop that reads every field of a run that
// counting it alone looks at (its moment and duration, its five counts, its price, its
// flags and the bytes of its model and currency) and only sums them. The first floor
// reads one of a run's three cache lines, this one all three, as a run counted alone
// needs (runs taken together by the decoder's summary are not read again).
void BM_SumEveryFieldTheAggregationReads(benchmark::State& state) {
  const std::vector<SettingsOverviewSessionRecord>& shapes = BenchRecords();
  for (auto _ : state) {
    uint64_t total = 0;
    for (int i = 0; i < kBenchRecords; ++i) {
      for (const SettingsOverviewRunRecord& run : shapes[i % kBenchDistinct].telemetry->runs) {
        total +=
            static_cast<uint64_t>(run.completed_at + run.duration_ms + run.request_count + run.prompt_tokens +
                                  run.completion_tokens + run.cache_hit_tokens + run.cache_miss_tokens);
        total += std::bit_cast<uint64_t>(run.cost) + static_cast<uint64_t>(run.profile) +
                 static_cast<uint64_t>(run.outcome) + run.duration_present + run.usage_known.IsTrue() +
                 run.pricing_known.IsTrue() + run.mixed_currency.IsTrue();
        total += run.model.size() + static_cast<uint8_t>(run.model.empty() ? 0 : run.model.back()) +
                 run.currency.size() + static_cast<uint8_t>(run.currency.empty() ? 0 : run.currency.back());
      }
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SumEveryFieldTheAggregationReads)->Unit(benchmark::kMillisecond);

}  // namespace
