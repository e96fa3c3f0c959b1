// The aggregation of session records into the overview: totals over the requested
// range, one entry per day, week or month in the local time zone, rankings of models,
// tools, skills and MCP servers, streaks and health items. Every number is known or
// unknown with a reason (and a lower bound where a partial count exists): a sum that
// would overflow or a history that is incomplete never shows as a smaller number.
//
//   auto agg = NewSettingsOverviewAggregation(request, env.now, env.location);
//   ... agg->Consume(record) for each record of the scan ...
//   SettingsOverviewComputed view = agg->Finish(scan.skipped_records, reasons);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "base/timeutil_zone.h"
#include "desktop/overview/cost_sum.h"
#include "desktop/overview/request.h"
#include "desktop/overview/scan.h"
#include "desktop/overview/view.h"

namespace kestrune::desktop::overview {

using SettingsOverviewDate = std::chrono::year_month_day;

SettingsOverviewDate SettingsOverviewCivilDateFromTime(const Time& t, const LocalZone& zone);
SettingsOverviewDate SettingsOverviewCivilDateFromMillis(int64_t ms, const LocalZone& zone);
// Moves by calendar days through 12:00 UTC, so days of 23 or 25 local hours need no care.
SettingsOverviewDate SettingsOverviewAddDays(SettingsOverviewDate d, int64_t n);
// The first day of the period holding d: d, the Monday on or before d, or day 1.
SettingsOverviewDate SettingsOverviewBucketStart(SettingsOverviewDate d, std::string_view granularity);
SettingsOverviewDate SettingsOverviewAddBuckets(SettingsOverviewDate d, std::string_view granularity,
                                                int64_t n);
// "2026-03" for months, "2026-03-30" for days and weeks.
std::string SettingsOverviewBucketKey(SettingsOverviewDate d, std::string_view granularity);

// Fails when either is negative or the sum exceeds the largest int64.
bool SettingsOverviewCheckedAddInt64(int64_t a, int64_t b, int64_t* out);
// Valid UTF-8 of 1 to 96 bytes.
bool SettingsOverviewValidAggregateName(std::string_view name);

inline constexpr size_t kSettingsOverviewMaxRankNames = 4096;
inline constexpr size_t kSettingsOverviewMaxActiveDates = 4096;
inline constexpr int64_t kSettingsOverviewMaxBuckets = 1200;
inline constexpr size_t kSettingsOverviewRankShown = 10;

// Counts per name, at most 4096 names; past that every new name counts as "other".
class SettingsOverviewRankAccumulator {
 public:
  explicit SettingsOverviewRankAccumulator(std::string kind) : kind_(std::move(kind)) {}

  struct Added {
    std::string key;      // the name or "other"
    std::string evicted;  // the name moved into "other" by this call
    bool limit_reached = false;
    bool overflow = false;
  };
  Added Add(const std::string& name, bool result_known, bool failed);
  std::vector<SettingsRankView> Finish(bool failures_applicable, bool history_unknown,
                                       bool result_unknown) const;

 private:
  struct Stats {
    int64_t count = 0;
    int64_t known_results = 0;
    int64_t failures = 0;
    bool overflow = false;
  };
  std::string kind_;
  std::unordered_map<std::string, Stats> entries_;  // ordered only when finished
  bool key_limited_ = false;
};

class SettingsOverviewAggregation {
 public:
  void Consume(const SettingsOverviewSessionRecord& record);
  SettingsOverviewComputed Finish(int64_t skipped, const std::vector<std::string>& reasons);

 private:
  friend Result<std::unique_ptr<SettingsOverviewAggregation>> NewSettingsOverviewAggregation(
      const NormalizedSettingsOverviewRequest& request, const Time& now,
      const std::optional<LocalZone>& location);

  struct History {
    bool unknown = false;
    bool unbounded = false;
    int64_t until = 0;
    void MarkUnbounded() { unknown = unbounded = true; }
    void MarkUntil(int64_t t) {
      unknown = true;
      until = std::max(until, t);
    }
  };
  struct Bucket {
    int64_t total_tokens = 0;
    bool token_overflow = false;
    bool token_evidence = false;
    bool usage_unknown = false;
    int64_t task_count = 0;
    bool task_overflow = false;
    std::unordered_map<std::string, int64_t> models;
    bool model_overflow = false;
    SettingsOverviewExactSum cost;
    bool cost_overflow = false;
    bool pricing_unknown = false;
    bool mixed_currency = false;
    std::string currency;
    bool has_runs = false;
  };
  enum class Include { kCount, kSkip, kInvalid };
  // Identities are SHA-256 digests: any of their words is a good hash.
  struct IdentityHash {
    size_t operator()(const std::array<uint8_t, 32>& k) const {
      uint64_t h = 0;
      for (size_t i = 0; i < k.size(); i += 8) {
        uint64_t w = 0;
        std::memcpy(&w, k.data() + i, 8);
        h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
      }
      return static_cast<size_t>(h);
    }
  };
  // A local day already placed: its end and date, filed under its start.
  struct DaySpan {
    int64_t end = 0;
    SettingsOverviewDate date;
  };

  SettingsOverviewAggregation(const NormalizedSettingsOverviewRequest& request, const Time& now,
                              LocalZone zone);
  bool InRange(int64_t t) const;
  Include IncludeProfile(std::string_view profile);
  int64_t MidnightAt(SettingsOverviewDate d) const;
  int DayNumber(SettingsOverviewDate d) const;
  // The civil date of ms, asking the C library once per local day.
  SettingsOverviewDate LocalDate(int64_t ms);
  void Overflowed(bool* flag);
  void Add(int64_t* counter, int64_t v, bool* overflow);
  void ConsumeRecovery(const SettingsOverviewRecordMeta& meta, bool* invalid);
  void ConsumeRetention(const SettingsOverviewTelemetryRecord& t, bool* invalid);
  bool ConsumeRun(const SettingsOverviewRunRecord& run, bool* invalid);
  void AddBucketCost(Bucket& b, const SettingsOverviewRunRecord& run);
  void RemapBucketModel(const std::string& evicted);
  void ConsumeSessionUsage(const SettingsOverviewSessionRecord& r, int64_t added);
  void ConsumeCapability(const SettingsOverviewCapabilityRecord& e, bool* invalid);
  void FinishTotals(SettingsOverviewComputed& out);
  void FinishBuckets(SettingsOverviewComputed& out);
  void FinishHealth(SettingsOverviewComputed& out) const;
  void Streaks(int64_t* active, int64_t* current, int64_t* longest) const;

  NormalizedSettingsOverviewRequest request_;
  bool all_profiles_ = false;  // the request's profile, read once per run
  bool student_ = false;
  // Runs of one session mostly share a day and a period: the last ones are kept.
  std::optional<DaySpan> last_span_;
  int64_t last_span_start_ = 0;
  std::optional<int> last_active_day_;
  std::optional<int> last_bucket_start_;
  Bucket* last_bucket_ = nullptr;
  LocalZone location_;
  SettingsOverviewDate today_;
  std::optional<SettingsOverviewDate> range_start_;
  int64_t range_start_at_ = 0;
  int64_t range_end_at_ = 0;
  int64_t now_at_ = 0;
  SettingsOverviewDate current_bucket_;
  SettingsOverviewDate bucket_floor_;
  std::unordered_set<std::array<uint8_t, 32>, IdentityHash> seen_sessions_;
  std::unordered_set<std::array<uint8_t, 32>, IdentityHash> seen_recoveries_;
  std::map<int64_t, DaySpan> day_spans_;
  std::set<std::string> reasons_;
  std::set<int> active_days_;  // days since 1970
  bool active_dates_limited_ = false;
  std::map<int, Bucket> buckets_;  // by the day number of the period's first day
  std::optional<int> earliest_bucket_;
  SettingsOverviewRankAccumulator models_{"model"}, tools_{"tool"}, skills_{"skill"}, mcp_{"mcp"};
  int64_t total_tokens_ = 0;
  bool token_overflow_ = false, token_evidence_ = false, usage_unknown_ = false;
  int64_t task_count_ = 0;
  bool task_overflow_ = false, task_evidence_ = false;
  int64_t longest_task_ms_ = 0;
  bool duration_evidence_ = false, duration_unknown_ = false;
  int64_t recovery_count_ = 0;
  bool recovery_overflow_ = false, recovery_unknown_ = false, recovery_profile_unknown_ = false;
  int64_t cache_requests_ = 0, cache_hits_ = 0, cache_misses_ = 0;
  bool cache_overflow_ = false;
  int64_t tool_known_results_ = 0, tool_failures_ = 0;
  bool tool_health_overflow_ = false;
  History run_history_, cap_history_;
  bool names_dropped_ = false, correlations_dropped_ = false, pricing_incomplete_ = false;
  int64_t updated_at_ = 0;
  int64_t semantic_skipped_ = 0;
  int64_t source_skipped_consumed_ = 0;
  bool finished_ = false;
};

// Fails with invalid_settings_overview_request without a location, at the zero time,
// or for a range, granularity or profile outside their lists.
Result<std::unique_ptr<SettingsOverviewAggregation>> NewSettingsOverviewAggregation(
    const NormalizedSettingsOverviewRequest& request, const Time& now,
    const std::optional<LocalZone>& location);

}  // namespace kestrune::desktop::overview
