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
  // Of two non-negative numbers only a sum past the largest int64 overflows.
  int64_t sum = 0;
  if ((a | b) < 0 || __builtin_add_overflow(a, b, &sum)) return false;
  *out = sum;
  return true;
}
// Valid UTF-8 of 1 to 96 bytes.
bool SettingsOverviewValidAggregateName(std::string_view name);

namespace settings_overview_names {

inline uint64_t Mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 29;
  return h;
}

// The bytes of a name of at most 16 bytes in two words: the first and the last 8
// (overlapping), the first and last 4, or the first, middle and last byte. Names of
// one length are equal exactly when their keys are.
inline constexpr size_t kShortName = 16;
struct ShortKey {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const ShortKey&) const = default;
};

[[gnu::always_inline]] inline ShortKey KeyOf(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  ShortKey k;
  if (n >= 8) {
    std::memcpy(&k.first, p, 8);
    std::memcpy(&k.last, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    k.first = (uint64_t{a} << 32) | b;
  } else if (n > 0) {
    k.first = (uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
              static_cast<uint8_t>(p[n - 1]);
  }
  return k;
}

// Two multiplications by factors that fit an instruction, read by their top bits
// (which pick a place): every bit of the key reaches those, so names that differ in
// one late letter (provider-model-1, provider-model-2) do not share a probe chain.
// The length is left out: a place is compared by it anyway, and a key of one word
// (a name of up to 7 bytes) then costs one multiplication.
inline uint64_t KeyHash(const ShortKey& k) {
  return ((k.first * 0x5BD1E995ULL) ^ k.last) * 0x2545F491ULL;
}

// A quick hash of a name: of a short one by its key, of a longer one whole words,
// then the last (overlapping) word.
inline uint64_t Hash(std::string_view s) {
  const size_t n = s.size();
  if (n <= kShortName) return KeyHash(KeyOf(s));
  const char* p = s.data();
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ n;
  const auto word = [p](size_t at) {
    uint64_t w = 0;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  for (size_t i = 0; i + 8 < n; i += 8) h = Mix(h ^ word(i)) * 0xBF58476D1CE4E5B9ULL;
  h ^= word(n - 8);
  return Mix(h * 0xBF58476D1CE4E5B9ULL);
}

// Equal names: short ones by their keys.
inline bool Same(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n <= kShortName) return KeyOf(a) == KeyOf(b);
  return std::memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace settings_overview_names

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

 private:
  // The names' own open-addressed table: a model is looked up once per run.
  struct Place {
    uint64_t hash = 0;
    uint32_t slot = kNoSlot;
    uint32_t size = 0;                      // of the name
    settings_overview_names::ShortKey key;  // of a short name
  };

 public:
  // Lookups over a table that does not change meanwhile (no Add), with its place
  // held by the caller: a loop of them reads the accumulator's vectors once.
  class Finder {
   public:
    // While no name is counted, a table of two free places stands in, so a lookup
    // needs no test for it.
    Finder() : table_(kNoPlaces), names_(nullptr), mask_(1), shift_(63) {}
    explicit Finder(const SettingsOverviewRankAccumulator& r)
        : table_(r.table_.empty() ? kNoPlaces : r.table_.data()),
          names_(r.names_.data()),
          mask_(r.table_.empty() ? 1 : r.table_.size() - 1),
          shift_(r.table_.empty() ? 63 : r.shift_) {}
    // The slot of a name counted already, or kNoSlot. Inline, as AddToSlot, for a
    // short name: a model is looked up once per run.
    [[gnu::always_inline]] uint32_t Find(std::string_view name) const {
      uint32_t slot = kNoSlot;
      return SlotOf(name, &slot) ? slot : kNoSlot;
    }
    // True with the slot of a name counted already, or with kNoSlot for the empty
    // name (which is never counted); false, *slot unchanged, for any other name.
    [[gnu::always_inline]] bool SlotOf(std::string_view name, uint32_t* slot) const {
      const size_t n = name.size();
      const char* p = name.data();
      // A short name is all in its place: no name is read. Names of 1 to 7 bytes fit
      // the first word of their key, the last being 0 in every place of their size.
      // Those of 4 to 7 (most model names) are asked first.
      const auto find_first = [this, n, slot](uint64_t first) {
        size_t i = settings_overview_names::KeyHash({first, 0}) >> shift_;
        const Place* at = &table_[i];
        while (at->size != n || at->key.first != first) [[unlikely]] {
          if (at->slot == kNoSlot) return false;
          at = &table_[i = (i + 1) & mask_];
        }
        *slot = at->slot;
        return true;
      };
      if (n - 4 < 4) [[likely]] {
        uint32_t a = 0, b = 0;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return find_first((uint64_t{a} << 32) | b);
      }
      if (n - 1 < 3) {
        return find_first((uint64_t{static_cast<uint8_t>(p[0])} << 16) |
                          (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) | static_cast<uint8_t>(p[n - 1]));
      }
      if (n - 8 <= settings_overview_names::kShortName - 8) {
        const settings_overview_names::ShortKey key = settings_overview_names::KeyOf(name);
        for (size_t i = settings_overview_names::KeyHash(key) >> shift_;; i = (i + 1) & mask_) {
          const Place& at = table_[i];
          if (at.size == n && at.key == key) {
            *slot = at.slot;
            return true;
          }
          if (at.slot == kNoSlot) return false;
        }
      }
      if (n == 0) {
        *slot = kNoSlot;
        return true;
      }
      *slot = FindLong(name);
      return *slot != kNoSlot;
    }

   private:
    [[gnu::noinline]] uint32_t FindLong(std::string_view name) const {
      const uint64_t hash = settings_overview_names::Hash(name);
      for (size_t i = hash >> shift_;; i = (i + 1) & mask_) {
        const Place& p = table_[i];
        if (p.slot == kNoSlot) return kNoSlot;
        if (p.hash == hash && settings_overview_names::Same(names_[p.slot], name)) return p.slot;
      }
    }
    const Place* table_;
    const std::string* names_;
    size_t mask_;
    unsigned shift_;
  };
  uint32_t Find(std::string_view name) const { return Finder(*this).Find(name); }
  // One more use of a slot that Find gave; true when its counts overflowed.
  bool AddToSlot(uint32_t slot, bool result_known, bool failed) {
    ++uses_;
    Stats& s = stats_[slot];
    const auto bump = [&s](int64_t* v) {
      if (!SettingsOverviewCheckedAddInt64(*v, 1, v)) s.overflow = true;
    };
    bump(&counts_[slot]);
    if (result_known) {
      bump(&s.known_results);
      if (failed) bump(&s.failures);
    }
    return s.overflow;
  }
  // Room for n more uses, counted by the caller through UseCounts (one raise of a
  // slot's count per use), checked once: no count, there or in counts kept beside
  // them, passes the number of uses ever added, so while that stays an int64 none can
  // overflow. False, with nothing changed, when it might.
  bool ReserveUses(size_t n) {
    if (uses_ > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - n) return false;
    uses_ += n;
    return true;
  }
  int64_t* UseCounts() { return counts_.data(); }
  const std::string& SlotName(uint32_t slot) const { return names_[slot]; }
  size_t Slots() const { return names_.size(); }
  std::vector<SettingsRankView> Finish(bool failures_applicable, bool history_unknown,
                                       bool result_unknown) const;

 private:
  struct Stats {
    int64_t known_results = 0;
    int64_t failures = 0;
    bool overflow = false;
  };
  static const Place kNoPlaces[2];  // free
  void Index(uint32_t slot);
  void Reindex();
  std::string kind_;
  std::vector<Place> table_;        // a power of two long, at most half full
  unsigned shift_ = 63;             // a hash's first place: its top log2(table_.size()) bits
  std::vector<std::string> names_;  // by slot; ordered only when finished
  std::vector<int64_t> counts_;     // by slot: the uses of each name, beside the rest of its stats
  std::vector<Stats> stats_;        // by slot
  uint64_t uses_ = 0;               // every AddToSlot and ReserveUses, a bound on any count
  bool key_limited_ = false;
};

inline const SettingsOverviewRankAccumulator::Place SettingsOverviewRankAccumulator::kNoPlaces[2] = {};

// A set of SHA-256 digests, kept in the order they came beside an open-addressed
// table of their positions. The all-zero digest is never stored.
class SettingsOverviewDigestSet {
 public:
  using Digest = std::array<uint8_t, 32>;
  // A mix of every bit of d, which Insert takes, so a caller that asks for its place
  // early computes it once.
  static uint64_t Hash(const Digest& d) {
    // Each word has a multiplier of its own, so the four products are computed side
    // by side and mixed once, every bit of the digest reaching the top bits that
    // pick a place (keys need not be uniform: tests give counted ones).
    uint64_t w[4];
    std::memcpy(w, d.data(), sizeof w);
    return settings_overview_names::Mix((w[0] * 0x9E3779B97F4A7C15ULL) ^ (w[1] * 0xBF58476D1CE4E5B9ULL) ^
                                        (w[2] * 0x94D049BB133111EBULL) ^ (w[3] * 0xD6E8FEB86659FD93ULL));
  }
  // False when the digest was there already (or is all zero); hash is Hash(d).
  bool Insert(const Digest& d, uint64_t hash);
  bool Insert(const Digest& d) { return Insert(d, Hash(d)); }
  // Asks the processor for the place an Insert of a digest of this hash looks at first.
  void Prefetch(uint64_t hash) const {
    if (!table_.empty()) __builtin_prefetch(&table_[hash >> shift_]);
  }

 private:
  // A place holds 32 more bits of the hash and the digest's position plus one (0:
  // free), so probing stays within a small table and digests are compared only on a
  // likely match.
  struct Place {
    uint32_t tag = 0;
    uint32_t position = 0;
  };
  // The digests in blocks that never move: growing copies none of them and asks for
  // no more memory than they fill.
  static constexpr unsigned kBlockBits = 10;
  static constexpr size_t kBlock = size_t{1} << kBlockBits;
  const Digest& At(uint32_t position) const {
    return blocks_[position >> kBlockBits][position & (kBlock - 1)];
  }
  void Put(uint64_t hash, uint32_t position);
  void Grow();
  std::vector<Place> table_;  // a power of two long, at most half full
  unsigned shift_ = 64;       // a hash's first place: its top log2(table_.size()) bits
  std::vector<std::unique_ptr<Digest[]>> blocks_;
  uint32_t size_ = 0;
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

// Two words that tell apart the currencies of one length (up to 16 bytes).
struct SettingsOverviewCurrencyKey {
  uint64_t first = 0;
  uint64_t last = 0;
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
  Include IncludeProfile(SettingsOverviewRunProfile profile);
  int64_t MidnightAt(SettingsOverviewDate d) const;
  int DayNumber(SettingsOverviewDate d) const;
  DaySpan Describe(SettingsOverviewDate d) const;
  // The local day of ms, asking the C library once per day: the span returned stays
  // valid until the next call. Runs of one session mostly share a day, so the last
  // one is tried inline first.
  DaySpan& LocalDay(int64_t ms) {
    if (last_span_ != nullptr && last_span_start_ <= ms && ms < last_span_->end) return *last_span_;
    return PlaceDay(ms);
  }
  DaySpan& PlaceDay(int64_t ms);
  void Raise(SettingsOverviewRaised code) { raised_ |= 1u << static_cast<unsigned>(code); }
  void Overflowed(bool* flag);
  void Add(int64_t* counter, int64_t v, bool* overflow);
  void ConsumeRecovery(const SettingsOverviewRecordMeta& meta, bool* invalid);
  void ConsumeRetention(const SettingsOverviewTelemetryRecord& t, int64_t oldest, bool* invalid);
  bool ConsumeRun(const SettingsOverviewRunRecord& run, bool* invalid);
  // Most runs are like the one before them: counts the first runs of runs[0, n) that
  // are, as ConsumeRun would, lowering *oldest to the earliest of them, and returns
  // how many; the first run it does not take it leaves to ConsumeRun.
  size_t PlainRuns(const SettingsOverviewRunRecord* runs, size_t n, int64_t* oldest);
  // Its two halves: sorting out how many of the first runs (at most kPlainBatch) are
  // plain while summing them, changing nothing; then adding the sums.
  static constexpr size_t kPlainBatch = 32;
  struct PlainBatch {
    size_t runs = 0;  // the plain ones, from the first
    // Of their tokens (prompt and completion), requests, cache hits and misses.
    uint64_t tokens = 0, requests = 0, hits = 0, misses = 0;
    int64_t first = 0, latest = 0;            // of their moments
    int64_t longest = 0;                      // of their durations
    std::array<uint32_t, kPlainBatch> slots;  // of their models, kNoSlot for none
  };
  void SumPlainRuns(const SettingsOverviewRunRecord* runs, size_t n, PlainBatch* batch) const;
  // SumPlainRuns for a period currency of 1 or 2, 4 to 7, 8 to 16 or 3 bytes (the
  // form, 1 to 4) or a longer one (0): a run's currency, of the same length, is then
  // compared without asking its length again.
  template <int kCurrencyForm>
  void SumPlainRunsAs(const SettingsOverviewRunRecord* runs, size_t n, PlainBatch* batch) const;
  void CountPlainRuns(const SettingsOverviewRunRecord* runs, const PlainBatch& batch, int64_t* oldest);
  // The sums of plain runs (batch.runs of them) added to the counters, the bucket's
  // and the totals, once.
  void AddPlainSums(Bucket& b, const PlainBatch& batch, int64_t* oldest);
  // Whether the runs a summary stands for are all plain in the window, changing
  // nothing; with their models' slots.
  using SummarySlots = std::array<uint32_t, SettingsOverviewRunSummary::kMaxModels>;
  bool SummarizedRunsPlain(const SettingsOverviewRunSummary& s, SummarySlots* slots) const;
  // Then counts them at once, as plain runs, all or all but the first (counted, which
  // ConsumeRun counted already).
  void CountSummarizedRuns(const SettingsOverviewRunSummary& s, const SummarySlots& slots,
                           const SettingsOverviewRunRecord* counted, int64_t* oldest);
  // After a run counted in a period: where the next plain run may fall.
  void OpenPlainWindow(const DaySpan& day);
  void MarkActive(DaySpan& span);  // a span not active yet
  void AddBucketCost(Bucket& b, const SettingsOverviewRunRecord& run);
  void ConsumeModel(Bucket* b, const std::string& model, bool* invalid);
  // A model not counted before: its slot, or kNoSlot (and *invalid) for a bad name.
  uint32_t AddModel(const std::string& model, bool* invalid);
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
  // Moments (from plain_from_, plain_width_ long) in the last span, its period
  // (last_bucket_) and the range, where PlainRun may count a run; empty when 0.
  uint64_t plain_from_ = 0;
  uint64_t plain_width_ = 0;
  // The bounds of a plain run's one-byte fields, from duration_present on, a byte
  // each: the profiles the request counts, the outcomes that count, the flags exact.
  uint64_t plain_low_ = 0, plain_high_ = 0;
  size_t plain_currency_size_ = 0;                  // of last_bucket_'s currency
  SettingsOverviewCurrencyKey plain_currency_key_;  // of a currency of at most 16 bytes
  // The models' table as the window opened: only ConsumeRun adds a model, and it
  // opens the window afresh or closes it after.
  SettingsOverviewRankAccumulator::Finder plain_models_;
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
