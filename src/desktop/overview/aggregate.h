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
#include <limits>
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
inline bool SettingsOverviewCheckedAddInt64(int64_t a, int64_t b, int64_t* out) {
  if (a < 0 || b < 0 || a > std::numeric_limits<int64_t>::max() - b) return false;
  *out = a + b;
  return true;
}
// Valid UTF-8 of 1 to 96 bytes.
bool SettingsOverviewValidAggregateName(std::string_view name);

inline constexpr size_t kSettingsOverviewMaxRankNames = 4096;
inline constexpr size_t kSettingsOverviewMaxActiveDates = 4096;
inline constexpr int64_t kSettingsOverviewMaxBuckets = 1200;
inline constexpr size_t kSettingsOverviewRankShown = 10;

// Counts per name, at most 4096 names; past that every new name counts as "other".
// Each name has a slot, a small number that callers may key their own counts by: the
// slot of a name moved into "other" becomes the slot of "other", so counts kept by
// slot follow the move without being touched.
class SettingsOverviewRankAccumulator {
 public:
  explicit SettingsOverviewRankAccumulator(std::string kind) : kind_(std::move(kind)) {}

  static constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();
  struct Added {
    uint32_t slot = kNoSlot;
    std::string_view key;  // the name or "other"; valid until the next Add
    std::string evicted;   // the name moved into "other" by this call
    bool limit_reached = false;
    bool overflow = false;
  };
  Added Add(std::string_view name, bool result_known, bool failed);
  // The slot of a name counted already, or kNoSlot.
  uint32_t Find(std::string_view name) const;
  // One more use of a slot that Find gave; true when its counts overflowed.
  bool AddToSlot(uint32_t slot, bool result_known, bool failed);
  const std::string& SlotName(uint32_t slot) const { return names_[slot]; }
  std::vector<SettingsRankView> Finish(bool failures_applicable, bool history_unknown,
                                       bool result_unknown) const;

 private:
  struct Stats {
    int64_t count = 0;
    int64_t known_results = 0;
    int64_t failures = 0;
    bool overflow = false;
  };
  // The names' own open-addressed table: a model is looked up once per run.
  struct Place {
    uint64_t hash = 0;
    uint32_t slot = kNoSlot;
  };
  void Index(uint64_t hash, uint32_t slot);
  void Reindex();
  std::string kind_;
  std::vector<Place> table_;        // a power of two long, at most half full
  std::vector<std::string> names_;  // by slot; ordered only when finished
  std::vector<Stats> stats_;        // by slot
  bool key_limited_ = false;
};

// A set of SHA-256 digests, kept in the order they came beside an open-addressed
// table of their positions. The all-zero digest is never stored.
class SettingsOverviewDigestSet {
 public:
  using Digest = std::array<uint8_t, 32>;
  // False when the digest was there already (or is all zero).
  bool Insert(const Digest& d);

 private:
  // A place holds 32 more bits of the hash and the digest's position plus one (0:
  // free), so probing stays within a small table and digests are compared only on a
  // likely match.
  struct Place {
    uint32_t tag = 0;
    uint32_t position = 0;
  };
  static uint64_t Hash(const Digest& d);
  void Put(uint64_t hash, uint32_t position);
  void Grow();
  std::vector<Place> table_;  // a power of two long, at most half full
  std::vector<Digest> digests_;
};

// Codes the aggregation itself raises, one bit each until the overview is finished.
enum class SettingsOverviewRaised : uint8_t {
  kProfileUnknown,
  kInvalidRecord,
  kNumericOverflow,
  kRecoveryProfileUnknown,
  kNamesDropped,
  kCorrelationsDropped,
  kKeyLimit,
  kBucketLimit,
  kUsageUnknown,
  kMixedCurrency,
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
    std::vector<int64_t> models;  // by the model ranking's slot; 0 for none
    bool model_overflow = false;
    SettingsOverviewExactSum cost;
    bool cost_overflow = false;
    bool pricing_unknown = false;
    bool mixed_currency = false;
    std::string currency;
    bool has_runs = false;
  };
  enum class Include { kCount, kSkip, kInvalid };
  enum class Granularity { kDay, kWeek, kMonth };
  // A local day placed once: where it ends, which day it is and where its period
  // starts (both as days since 1970), filed under its first moment.
  struct DaySpan {
    int64_t end = 0;
    int day = 0;
    int bucket_start = 0;
    bool active = false;  // among the active days already
  };

  SettingsOverviewAggregation(const NormalizedSettingsOverviewRequest& request, const Time& now,
                              LocalZone zone);
  bool InRange(int64_t t) const;
  Include IncludeProfile(const std::string& profile);
  int64_t MidnightAt(SettingsOverviewDate d) const;
  int DayNumber(SettingsOverviewDate d) const;
  DaySpan Describe(SettingsOverviewDate d) const;
  // The local day of ms, asking the C library once per day: the span returned stays
  // valid until the next call.
  DaySpan& LocalDay(int64_t ms);
  void Raise(SettingsOverviewRaised code) { raised_ |= 1u << static_cast<unsigned>(code); }
  void Overflowed(bool* flag);
  void Add(int64_t* counter, int64_t v, bool* overflow);
  void ConsumeRecovery(const SettingsOverviewRecordMeta& meta, bool* invalid);
  void ConsumeRetention(const SettingsOverviewTelemetryRecord& t, int64_t oldest, bool* invalid);
  bool ConsumeRun(const SettingsOverviewRunRecord& run, bool* invalid);
  void MarkActive(DaySpan& span);
  void AddBucketCost(Bucket& b, const SettingsOverviewRunRecord& run);
  void ConsumeModel(Bucket* b, const std::string& model, bool* invalid);
  void ConsumeSessionUsage(const SettingsOverviewSessionRecord& r, int64_t added);
  void ConsumeCapability(const SettingsOverviewCapabilityRecord& e, bool* invalid);
  void FinishTotals(SettingsOverviewComputed& out);
  void FinishBuckets(SettingsOverviewComputed& out);
  void FinishHealth(SettingsOverviewComputed& out) const;
  void Streaks(int64_t* active, int64_t* current, int64_t* longest) const;

  NormalizedSettingsOverviewRequest request_;
  bool all_profiles_ = false;  // the request's profile, read once per run
  bool student_ = false;
  Granularity granularity_ = Granularity::kDay;
  // Runs of one session mostly share a day and a period: the last ones are kept.
  DaySpan* last_span_ = nullptr;
  int64_t last_span_start_ = 0;
  DaySpan unplaced_;  // a day the zone could not place around its moment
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
  int bucket_floor_day_ = 0;
  SettingsOverviewDigestSet seen_sessions_;
  SettingsOverviewDigestSet seen_recoveries_;
  std::map<int64_t, DaySpan> day_spans_;
  uint32_t raised_ = 0;  // bits of SettingsOverviewRaised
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
