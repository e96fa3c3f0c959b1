// Taking in session records and building the overview from what was counted.
#include "desktop/overview/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace kestrune::desktop::overview {
namespace {

bool AggregateAllZero(const std::array<uint8_t, 32>& key) {
  uint64_t w[4];
  std::memcpy(w, key.data(), sizeof w);
  return (w[0] | w[1] | w[2] | w[3]) == 0;
}

bool AggregateIsTrue(const std::optional<bool>& b) {
  return b.has_value() && *b;
}

bool AggregateIsTrue(SettingsOverviewTriState b) {
  return b.IsTrue();
}

// A comparison with a word the compiler can inline: runs are checked millions of times.
template <size_t N>
bool AggregateIs(const std::string& s, const char (&word)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), word, N - 1) == 0;
}

// Completed, cancelled or failed: the outcomes of a run that counts.
constexpr bool AggregateCountedOutcome(SettingsOverviewRunOutcome o) {
  return static_cast<unsigned>(o) - static_cast<unsigned>(SettingsOverviewRunOutcome::kCompleted) <=
         static_cast<unsigned>(SettingsOverviewRunOutcome::kFailed) -
             static_cast<unsigned>(SettingsOverviewRunOutcome::kCompleted);
}

// A plain run's terms are below 2^57 each, so 32 of them sum below 2^63 (its tokens,
// two terms, below 2^58) without a test per addition; a negative one is not below.
constexpr unsigned kSmallTermBits = 57;
uint64_t AggregateTerms(const SettingsOverviewRunRecord& run) {
  return static_cast<uint64_t>(run.prompt_tokens | run.completion_tokens | run.request_count |
                               run.cache_hit_tokens | run.cache_miss_tokens);
}

// The plain-run pass reads a run's neighbouring fields in loads wider than one: its
// five counts two at a time, its six one-byte fields in one word.
using R = SettingsOverviewRunRecord;
static_assert(std::is_standard_layout_v<R>);
static_assert(offsetof(R, prompt_tokens) == offsetof(R, request_count) + 8 &&
              offsetof(R, completion_tokens) == offsetof(R, request_count) + 16 &&
              offsetof(R, cache_hit_tokens) == offsetof(R, request_count) + 24 &&
              offsetof(R, cache_miss_tokens) == offsetof(R, request_count) + 32 &&
              offsetof(R, cost) == offsetof(R, request_count) + 40);
static_assert(sizeof(SettingsOverviewTriState) == 1 && sizeof(SettingsOverviewRunProfile) == 1 &&
              sizeof(SettingsOverviewRunOutcome) == 1 && sizeof(bool) == 1);
static_assert(offsetof(R, profile) == offsetof(R, duration_present) + 1 &&
              offsetof(R, outcome) == offsetof(R, duration_present) + 2 &&
              offsetof(R, usage_known) == offsetof(R, duration_present) + 3 &&
              offsetof(R, pricing_known) == offsetof(R, duration_present) + 4 &&
              offsetof(R, mixed_currency) == offsetof(R, duration_present) + 5 &&
              offsetof(R, model) >= offsetof(R, duration_present) + 8);

using AggregateLanes = uint64_t __attribute__((vector_size(16)));
struct AggregateCounts {
  AggregateLanes requests_prompt;  // request_count, prompt_tokens
  AggregateLanes completion_hits;  // completion_tokens, cache_hit_tokens
  AggregateLanes misses;           // cache_miss_tokens, 0
};
AggregateCounts AggregateCountsOf(const R& run) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(&run) + offsetof(R, request_count);
  AggregateCounts c;
  std::memcpy(&c.requests_prompt, at, 16);
  std::memcpy(&c.completion_hits, at + 16, 16);
  c.misses = AggregateLanes{static_cast<uint64_t>(run.cache_miss_tokens), 0};
  return c;
}

// The word from duration_present on, one byte a field (the two after them padding).
uint64_t AggregateRunFlags(const R& run) {
  uint64_t w = 0;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&run) + offsetof(R, duration_present), 8);
  return w;
}
// A plain run's bytes lie within bounds, byte by byte: duration present, a profile
// the request counts, an outcome that counts, usage and price known, no mixed
// currency. With every bound below 128 the test takes two subtractions of the word:
// at the lowest byte out of bounds no borrow comes from below, so one of the two
// differences has that byte's top bit set, and none has one while all are within.
// The padding's bytes are masked; borrows only ever move up into them.
constexpr uint64_t kAggregatePlainTopBits = 0x808080808080ULL;
constexpr uint64_t AggregateBoundBytes(uint8_t duration, uint8_t profile, uint8_t outcome, uint8_t usage,
                                       uint8_t pricing, uint8_t mixed) {
  return uint64_t{duration} | (uint64_t{profile} << 8) | (uint64_t{outcome} << 16) | (uint64_t{usage} << 24) |
         (uint64_t{pricing} << 32) | (uint64_t{mixed} << 40);
}
// Nonzero in a top bit of kAggregatePlainTopBits when a byte is out of bounds (and
// only then); the other bits are noise.
uint64_t AggregateOutOfBounds(uint64_t flags, uint64_t low, uint64_t high) {
  return (flags - low) | (high - flags);
}
// The bytes of a currency of n bytes (1 to 16; more are compared whole) in two
// words, as few loads as the length allows: of 3 bytes (a currency's usual code)
// those and the terminating zero in one load, of 1 or 2 the first two and the last
// two with the terminating zero, of 4 to 7 the first and last four, of 8 to 16 the
// first and last eight. Currencies of one length are equal exactly when their keys
// are.
template <int kForm>
SettingsOverviewCurrencyKey AggregateCurrencyKeyOf(const char* p, size_t n) {
  SettingsOverviewCurrencyKey k;
  if constexpr (kForm == 4) {
    uint32_t w = 0;
    std::memcpy(&w, p, 4);
    k.first = w;
  } else if constexpr (kForm == 3) {
    std::memcpy(&k.first, p, 8);
    std::memcpy(&k.last, p + n - 8, 8);
  } else if constexpr (kForm == 2) {
    uint32_t lo = 0, hi = 0;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    k.first = (uint64_t{hi} << 32) | lo;
  } else {
    uint16_t lo = 0, hi = 0;
    std::memcpy(&lo, p, 2);
    std::memcpy(&hi, p + n - 1, 2);
    k.first = (uint64_t{hi} << 16) | lo;
  }
  return k;
}

// The form for a currency of n bytes: 1 to 4 as above, 0 for one of more than 16.
int AggregateCurrencyForm(size_t n) {
  return n > settings_overview_names::kShortName ? 0 : n >= 8 ? 3 : n >= 4 ? 2 : n == 3 ? 4 : 1;
}

void AggregateLower(int64_t* oldest, int64_t v) {
  if (v > 0 && (*oldest == 0 || v < *oldest)) *oldest = v;
}

}  // namespace

Result<std::unique_ptr<SettingsOverviewAggregation>> NewSettingsOverviewAggregation(
    const NormalizedSettingsOverviewRequest& request, const Time& now,
    const std::optional<LocalZone>& location) {
  if (!location || now.IsZero() || !SettingsOverviewAllowed(request.range, {"30d", "90d", "365d", "all"}) ||
      !SettingsOverviewAllowed(request.granularity, {"day", "week", "month"}) ||
      !SettingsOverviewAllowed(request.profile, {"standard", "student", "all"})) {
    return Fail(kErrInvalidSettingsOverviewRequest);
  }
  return std::unique_ptr<SettingsOverviewAggregation>(
      new SettingsOverviewAggregation(request, now, *location));
}

SettingsOverviewAggregation::SettingsOverviewAggregation(const NormalizedSettingsOverviewRequest& request,
                                                         const Time& now, LocalZone zone)
    : request_(request), location_(std::move(zone)) {
  all_profiles_ = request_.profile == "all";
  student_ = request_.profile == "student";
  {
    // The profiles the request counts are standard, student or both, which lie side
    // by side; the outcomes that count are completed to failed.
    using P = SettingsOverviewRunProfile;
    using O = SettingsOverviewRunOutcome;
    const uint8_t lowest = static_cast<uint8_t>(all_profiles_ || !student_ ? P::kStandard : P::kStudent);
    const uint8_t highest = static_cast<uint8_t>(all_profiles_ || student_ ? P::kStudent : P::kStandard);
    static_assert(static_cast<uint8_t>(P::kStudent) == static_cast<uint8_t>(P::kStandard) + 1);
    static_assert(AggregateCountedOutcome(O::kCompleted) && AggregateCountedOutcome(O::kFailed) &&
                  !AggregateCountedOutcome(static_cast<O>(static_cast<uint8_t>(O::kCompleted) - 1)) &&
                  !AggregateCountedOutcome(static_cast<O>(static_cast<uint8_t>(O::kFailed) + 1)));
    constexpr SettingsOverviewTriState kTrue(true), kFalse(false);
    const auto byte = [](SettingsOverviewTriState t) {
      uint8_t b = 0;
      std::memcpy(&b, &t, 1);
      return b;
    };
    plain_low_ = AggregateBoundBytes(1, lowest, static_cast<uint8_t>(O::kCompleted), byte(kTrue), byte(kTrue),
                                     byte(kFalse));
    plain_high_ = AggregateBoundBytes(1, highest, static_cast<uint8_t>(O::kFailed), byte(kTrue), byte(kTrue),
                                      byte(kFalse));
  }
  granularity_ = request_.granularity == "week"    ? Granularity::kWeek
                 : request_.granularity == "month" ? Granularity::kMonth
                                                   : Granularity::kDay;
  today_ = SettingsOverviewCivilDateFromTime(now, location_);
  range_end_at_ = MidnightAt(SettingsOverviewAddDays(today_, 1));
  now_at_ = now.UnixMilli();
  current_bucket_ = SettingsOverviewBucketStart(today_, request_.granularity);
  bucket_floor_ =
      SettingsOverviewAddBuckets(current_bucket_, request_.granularity, -(kSettingsOverviewMaxBuckets - 1));
  bucket_floor_day_ = DayNumber(bucket_floor_);
  const int span = request_.range == "30d"    ? 30
                   : request_.range == "90d"  ? 90
                   : request_.range == "365d" ? 365
                                              : 0;
  if (span > 0) {
    range_start_ = SettingsOverviewAddDays(today_, -(span - 1));
    range_start_at_ = MidnightAt(*range_start_);
  }
}

int64_t SettingsOverviewAggregation::MidnightAt(SettingsOverviewDate d) const {
  if (const std::optional<Time> t = location_.Midnight(d)) return t->UnixMilli();
  // A date the C library cannot place: its UTC midnight keeps the periods ordered.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::sys_days(d).time_since_epoch())
      .count();
}

int SettingsOverviewAggregation::DayNumber(SettingsOverviewDate d) const {
  return std::chrono::sys_days(d).time_since_epoch().count();
}

SettingsOverviewAggregation::DaySpan SettingsOverviewAggregation::Describe(SettingsOverviewDate d) const {
  DaySpan span;
  span.day = DayNumber(d);
  span.bucket_start = DayNumber(SettingsOverviewBucketStart(d, request_.granularity));
  return span;
}

SettingsOverviewAggregation::DaySpan& SettingsOverviewAggregation::PlaceDay(int64_t ms) {
  plain_width_ = 0;  // the window belongs to the last span
  auto it = day_spans_.upper_bound(ms);
  if (it != day_spans_.begin()) {
    --it;
    if (ms < it->second.end) {
      last_span_start_ = it->first;
      last_span_ = &it->second;  // map nodes stay put
      return it->second;
    }
  }
  const SettingsOverviewDate date = SettingsOverviewCivilDateFromMillis(ms, location_);
  const std::optional<Time> start = location_.Midnight(date);
  const std::optional<Time> end = location_.Midnight(SettingsOverviewAddDays(date, 1));
  // Only a day the zone places around ms is kept, so a cached answer is the C library's.
  if (start && end && start->UnixMilli() <= ms && ms < end->UnixMilli()) {
    DaySpan span = Describe(date);
    span.end = end->UnixMilli();
    const auto placed = day_spans_.insert_or_assign(start->UnixMilli(), span).first;
    last_span_start_ = placed->first;
    last_span_ = &placed->second;
    return placed->second;
  }
  unplaced_ = Describe(date);
  return unplaced_;
}

bool SettingsOverviewAggregation::InRange(int64_t t) const {
  return t <= now_at_ && t < range_end_at_ && (!range_start_ || t >= range_start_at_);
}

SettingsOverviewAggregation::Include SettingsOverviewAggregation::IncludeProfile(
    SettingsOverviewRunProfile profile) {
  switch (profile) {
    case SettingsOverviewRunProfile::kNone:
      Raise(SettingsOverviewRaised::kProfileUnknown);
      return all_profiles_ ? Include::kCount : Include::kSkip;
    case SettingsOverviewRunProfile::kStandard:
    case SettingsOverviewRunProfile::kStudent:
      return all_profiles_ || (profile == SettingsOverviewRunProfile::kStudent) == student_ ? Include::kCount
                                                                                            : Include::kSkip;
    case SettingsOverviewRunProfile::kOther:
      break;
  }
  return Include::kInvalid;
}

void SettingsOverviewAggregation::Overflowed(bool* flag) {
  *flag = true;
  Raise(SettingsOverviewRaised::kNumericOverflow);
}

void SettingsOverviewAggregation::Add(int64_t* counter, int64_t v, bool* overflow) {
  if (*overflow) return;
  if (!SettingsOverviewCheckedAddInt64(*counter, v, counter)) Overflowed(overflow);
}

void SettingsOverviewAggregation::Consume(const SettingsOverviewSessionRecord& r) {
  if (finished_) return;
  if (AggregateAllZero(r.session_key)) {
    Raise(SettingsOverviewRaised::kInvalidRecord);
    if (!r.source_skipped) ++semantic_skipped_;
    return;
  }
  const SettingsOverviewTelemetryRecord* t = r.telemetry_state == 1 && r.telemetry ? &*r.telemetry : nullptr;
  // A new session's place in the set is most likely not cached: it is fetched while
  // the first runs are sorted out, which changes nothing (a repeat is not counted).
  const uint64_t key_hash = SettingsOverviewDigestSet::Hash(r.session_key);
  seen_sessions_.Prefetch(key_hash);
  // Runs the decoder summed are sorted out by their summary, all at once.
  const bool summarized = t != nullptr && t->run_summary.runs != 0 && t->run_summary.runs == t->runs.size();
  PlainBatch batch;
  SummarySlots summary_slots;
  bool summary_plain = false;
  if (summarized) {
    summary_plain = SummarizedRunsPlain(t->run_summary, &summary_slots);
  } else if (t != nullptr) {
    SumPlainRuns(t->runs.data(), t->runs.size(), &batch);
  }
  const size_t plain = batch.runs;
  if (!seen_sessions_.Insert(r.session_key, key_hash)) return;
  if (r.source_skipped) ++source_skipped_consumed_;
  bool invalid = false;
  if (r.meta_state == 1 && r.meta) {
    ConsumeRecovery(*r.meta, &invalid);
  } else {
    recovery_unknown_ = true;
  }
  if (t != nullptr) {
    // The retention check needs the oldest moment kept, found on the same pass over
    // the runs and events as their counting (neither depends on the other).
    int64_t oldest = 0;
    const int64_t before = total_tokens_;
    bool counted = false;
    size_t i = 0;
    // What was sorted out still holds: the recovery changed nothing it looked at.
    if (plain > 0) {
      CountPlainRuns(t->runs.data(), batch, &oldest);
      counted = true;
      i = plain;
    }
    if (summarized) {
      if (summary_plain) {
        CountSummarizedRuns(t->run_summary, summary_slots, nullptr, &oldest);
        counted = true;
        i = t->runs.size();
      } else {
        // The first run opens the window the others may fall in, as it did theirs.
        const SettingsOverviewRunRecord& run = t->runs[i++];
        AggregateLower(&oldest, run.completed_at);
        counted = ConsumeRun(run, &invalid) || counted;
        if (SummarizedRunsPlain(t->run_summary, &summary_slots)) {
          CountSummarizedRuns(t->run_summary, summary_slots, &run, &oldest);
          counted = true;
          i = t->runs.size();
        }
      }
    } else if (plain < kPlainBatch && i < t->runs.size()) {
      // The first run that is not plain.
      const SettingsOverviewRunRecord& run = t->runs[i++];
      AggregateLower(&oldest, run.completed_at);
      counted = ConsumeRun(run, &invalid) || counted;
    }
    while (i < t->runs.size()) {
      if (const size_t taken = PlainRuns(t->runs.data() + i, t->runs.size() - i, &oldest)) {
        counted = true;
        i += taken;
        if (i == t->runs.size()) break;
      }
      const SettingsOverviewRunRecord& run = t->runs[i++];
      AggregateLower(&oldest, run.completed_at);
      counted = ConsumeRun(run, &invalid) || counted;
    }
    if (counted) {
      Add(&task_count_, 1, &task_overflow_);
      task_evidence_ = true;
    }
    ConsumeSessionUsage(r, std::max<int64_t>(total_tokens_ - before, 0));
    for (const SettingsOverviewCapabilityRecord& e : t->capability_events) {
      AggregateLower(&oldest, e.used_at);
      ConsumeCapability(e, &invalid);
    }
    ConsumeRetention(*t, oldest, &invalid);
  } else if (r.telemetry_state == 0 && r.meta_state == 1 && r.meta) {
    // The usage file is written when a session's first run ends: a session that has
    // its metadata and none is one nothing ran in yet. It is empty, not missing, and
    // leaves every number as definite as the other sessions make it.
  } else {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
  }
  if (invalid) {
    Raise(SettingsOverviewRaised::kInvalidRecord);
    if (!r.source_skipped) ++semantic_skipped_;
  }
}

void SettingsOverviewAggregation::ConsumeRecovery(const SettingsOverviewRecordMeta& meta, bool* invalid) {
  if (!meta.recovered) return;
  if (meta.created_at <= 0) {
    *invalid = true;
    recovery_unknown_ = true;
    return;
  }
  if (!InRange(meta.created_at)) return;
  if (!meta.identity_known || AggregateAllZero(meta.recovery_hash)) {
    *invalid = true;
    recovery_unknown_ = true;
    return;
  }
  if (!all_profiles_) {
    recovery_profile_unknown_ = true;
    Raise(SettingsOverviewRaised::kRecoveryProfileUnknown);
    return;
  }
  updated_at_ = std::max(updated_at_, meta.created_at);
  if (!seen_recoveries_.Insert(meta.recovery_hash)) return;
  Add(&recovery_count_, 1, &recovery_overflow_);
}

void SettingsOverviewAggregation::ConsumeRetention(const SettingsOverviewTelemetryRecord& t, int64_t oldest,
                                                   bool* invalid) {
  const SettingsOverviewRetentionRecord& ret = t.retention;
  const SettingsOverviewProfileCounts& dr = ret.dropped_runs;
  const SettingsOverviewProfileCounts& dc = ret.dropped_capability_events;
  if (!t.history_unknown && t.version >= 4 && t.retention_present && t.retention_complete &&
      (dr.standard | dr.student | dr.unknown | dc.standard | dc.student | dc.unknown | ret.names_dropped |
       ret.correlations_dropped) == 0) {
    // Nothing dropped, as in most sessions: the record need only agree with itself.
    if (ret.oldest_retained_at != oldest || ret.newest_dropped_at != 0) {
      *invalid = true;
      run_history_.MarkUnbounded();
      cap_history_.MarkUnbounded();
    }
    return;
  }
  if (t.history_unknown) {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
  }
  if (t.version < 4 || !t.retention_present || !t.retention_complete) {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
    return;
  }
  const auto sum3 = [](const SettingsOverviewProfileCounts& c, int64_t* out) {
    int64_t s = 0;
    return SettingsOverviewCheckedAddInt64(c.standard, c.student, &s) &&
           SettingsOverviewCheckedAddInt64(s, c.unknown, out);
  };
  int64_t runs_sum = 0;
  int64_t caps_sum = 0;
  const bool runs_ok = sum3(ret.dropped_runs, &runs_sum);
  const bool caps_ok = sum3(ret.dropped_capability_events, &caps_sum);
  if (!runs_ok) {
    Raise(SettingsOverviewRaised::kNumericOverflow);
    run_history_.MarkUnbounded();
  }
  if (!caps_ok) {
    Raise(SettingsOverviewRaised::kNumericOverflow);
    cap_history_.MarkUnbounded();
  }
  const bool dropped = dr.standard > 0 || dr.student > 0 || dr.unknown > 0 || dc.standard > 0 ||
                       dc.student > 0 || dc.unknown > 0;
  const bool consistent =
      ret.oldest_retained_at == oldest && (dropped ? ret.newest_dropped_at > 0 : ret.newest_dropped_at == 0);
  if (!consistent || (dropped && oldest > 0 && oldest < ret.newest_dropped_at)) {
    *invalid = true;
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
    return;
  }
  if (ret.names_dropped > 0) {
    names_dropped_ = true;
    Raise(SettingsOverviewRaised::kNamesDropped);
  }
  if (ret.correlations_dropped > 0) {
    correlations_dropped_ = true;
    Raise(SettingsOverviewRaised::kCorrelationsDropped);
  }
  const auto relevant = [this](const SettingsOverviewProfileCounts& c, int64_t* out) {
    if (all_profiles_) {
      int64_t s = 0;
      return SettingsOverviewCheckedAddInt64(c.standard, c.student, &s) &&
             SettingsOverviewCheckedAddInt64(s, c.unknown, out);
    }
    return SettingsOverviewCheckedAddInt64(student_ ? c.student : c.standard, c.unknown, out);
  };
  const auto scope = [&](bool sum_ok, const SettingsOverviewProfileCounts& c, History& h) {
    if (!sum_ok) return;
    int64_t n = 0;
    if (!relevant(c, &n)) {
      Raise(SettingsOverviewRaised::kNumericOverflow);
      h.MarkUnbounded();
      return;
    }
    if (n > 0 && (!range_start_ || ret.newest_dropped_at >= range_start_at_))
      h.MarkUntil(ret.newest_dropped_at);
  };
  scope(runs_ok, dr, run_history_);
  scope(caps_ok, dc, cap_history_);
}

template <int kCurrencyForm>
void SettingsOverviewAggregation::SumPlainRunsAs(const SettingsOverviewRunRecord* runs, size_t n,
                                                 PlainBatch* batch) const {
  // Read once: the stores to the batch could otherwise be taken to change them. What
  // only the sums need is read after the models' pass, which needs the registers.
  const size_t currency_size = plain_currency_size_;
  const SettingsOverviewRankAccumulator::Finder models = plain_models_;
  n = std::min(n, kPlainBatch);
  // The models first, on a pass of their own (their lookups need registers the sums
  // would take): a model not counted before and a currency of another length end the
  // batch there, so the bytes of neither are read further.
  const SettingsOverviewRunRecord* at = runs;
  const SettingsOverviewRunRecord* const end = runs + n;
  uint32_t* slot = batch->slots.data();
  for (; at != end; ++at, ++slot) {
    // A run spans three cache lines and this is where they are read first: asking
    // for the first two of the run four ahead (its third is the next one's first)
    // lets their waits overlap the work on these. Past the end of the runs a request
    // only asks for nothing needed.
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(at) + 4 * sizeof(SettingsOverviewRunRecord);
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64));
    if (at->currency.size() != currency_size || !models.SlotOf(at->model, slot)) break;
  }
  const size_t taken = static_cast<size_t>(at - runs);
  const uint64_t from = plain_from_;
  const uint64_t width = plain_width_;
  const SettingsOverviewCurrencyKey currency_key = plain_currency_key_;
  const std::string& currency = last_bucket_->currency;
  // Nonzero when a currency of currency_size bytes differs from the period's.
  const auto other_currency = [&](const std::string& c) -> uint64_t {
    if constexpr (kCurrencyForm == 0) {
      return std::memcmp(c.data(), currency.data(), currency_size) != 0;
    } else {
      const SettingsOverviewCurrencyKey k = AggregateCurrencyKeyOf<kCurrencyForm>(c.data(), currency_size);
      if constexpr (kCurrencyForm != 3) return k.first ^ currency_key.first;  // the last words are 0
      return (k.first ^ currency_key.first) | (k.last ^ currency_key.last);
    }
  };
  // Nonzero unless a run is valid, of a profile the request counts, with known usage,
  // price and duration, in the period's currency (of its length already); its terms
  // are tested apart.
  const uint64_t low = plain_low_, high = plain_high_;
  const auto unlike = [&](const SettingsOverviewRunRecord& run) -> uint64_t {
    return (AggregateOutOfBounds(AggregateRunFlags(run), low, high) & kAggregatePlainTopBits) |
           other_currency(run.currency);
  };
  // Most batches are plain throughout: the runs are summed as if they were, and what
  // each must be is gathered on the way (the window from the earliest and latest
  // moments, the one-byte fields by their bounds), so only one test decides. The five
  // counts of a run lie side by side, so they are summed two at a time.
  AggregateLanes sum_requests_prompt = {}, sum_completion_hits = {}, sum_misses = {};
  AggregateLanes terms = {};  // every count ORed
  uint64_t other = 0;      // nonzero once a run is not plain
  uint64_t out_of_bounds = 0;  // AggregateOutOfBounds of every run, ORed
  int64_t first = std::numeric_limits<int64_t>::max(), latest = std::numeric_limits<int64_t>::min();
  int64_t longest = std::numeric_limits<int64_t>::min();
  for (const SettingsOverviewRunRecord* next = runs; next != at; ++next) {
    const SettingsOverviewRunRecord& run = *next;
    first = std::min(first, run.completed_at);
    latest = std::max(latest, run.completed_at);
    longest = std::max(longest, run.duration_ms);
    const AggregateCounts counts = AggregateCountsOf(run);
    sum_requests_prompt += counts.requests_prompt;
    sum_completion_hits += counts.completion_hits;
    sum_misses += counts.misses;
    terms |= counts.requests_prompt | counts.completion_hits | counts.misses;
    out_of_bounds |= AggregateOutOfBounds(AggregateRunFlags(run), low, high);
    other |= other_currency(run.currency);
  }
  // Inside the window when its earliest and latest moments are; summed without a
  // test when every term is small.
  other |= ((terms[0] | terms[1]) >> kSmallTermBits) | (out_of_bounds & kAggregatePlainTopBits);
  const bool in_window = taken > 0 && static_cast<uint64_t>(first) - from < width &&
                         static_cast<uint64_t>(latest) - from < width;
  if (other != 0 || !in_window) {
    // Some run is not plain: the ones before the first of them, summed once more.
    const auto plain = [&](const SettingsOverviewRunRecord& run) {
      return static_cast<uint64_t>(run.completed_at) - from < width && unlike(run) == 0 &&
             (AggregateTerms(run) >> kSmallTermBits) == 0;
    };
    size_t k = 0;
    while (k < taken && plain(runs[k])) ++k;
    batch->runs = 0;
    if (k > 0) SumPlainRunsAs<kCurrencyForm>(runs, k, batch);
    return;
  }
  batch->runs = taken;
  batch->tokens = sum_requests_prompt[1] + sum_completion_hits[0];
  batch->requests = sum_requests_prompt[0];
  batch->hits = sum_completion_hits[1];
  batch->misses = sum_misses[0];
  batch->first = first;
  batch->latest = latest;
  batch->longest = longest;
}

void SettingsOverviewAggregation::SumPlainRuns(const SettingsOverviewRunRecord* runs, size_t n,
                                               PlainBatch* batch) const {
  batch->runs = 0;
  if (plain_width_ == 0) return;
  // The window opens only for a period with a currency, so the length is at least 1.
  switch (AggregateCurrencyForm(plain_currency_size_)) {
    case 0:
      return SumPlainRunsAs<0>(runs, n, batch);
    case 3:
      return SumPlainRunsAs<3>(runs, n, batch);
    case 2:
      return SumPlainRunsAs<2>(runs, n, batch);
    case 4:
      return SumPlainRunsAs<4>(runs, n, batch);
    default:
      return SumPlainRunsAs<1>(runs, n, batch);
  }
}

void SettingsOverviewAggregation::CountPlainRuns(const SettingsOverviewRunRecord* runs,
                                                 const PlainBatch& batch, int64_t* oldest) {
  Bucket& b = *last_bucket_;
  const size_t n = batch.runs;
  // The sums of the runs, added to the counters once: every term is non-negative and
  // below 2^57, so the sums are below 2^63 and a counter overflows exactly when it
  // would have run by run.
  static_assert(kPlainBatch <= 32);
  // Prices in run order, stopping at the first refused, as run by run; the models'
  // uses on the same pass.
  const auto cost = [runs](size_t i) { return runs[i].cost; };
  const uint32_t* slots = batch.slots.data();
  if (!b.model_overflow && models_.ReserveUses(n)) {
    int64_t* const uses = models_.UseCounts();
    int64_t* const counts = b.models.data();
    const auto use = [slots, uses, counts](size_t i) {
      const uint32_t slot = slots[i];
      if (slot == SettingsOverviewRankAccumulator::kNoSlot) return;
      ++uses[slot];
      ++counts[slot];
    };
    if (b.cost_overflow) {
      for (size_t i = 0; i < n; ++i) use(i);
    } else if (!b.cost.AddEach(n, cost, use)) {
      Overflowed(&b.cost_overflow);
    }
  } else {
    if (!b.cost_overflow && !b.cost.AddEach(n, cost)) Overflowed(&b.cost_overflow);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t slot = slots[i];
      if (slot == SettingsOverviewRankAccumulator::kNoSlot) continue;
      if (models_.AddToSlot(slot, false, false)) Raise(SettingsOverviewRaised::kNumericOverflow);
      if (!b.model_overflow) {
        int64_t& count = b.models[slot];
        if (!SettingsOverviewCheckedAddInt64(count, 1, &count)) Overflowed(&b.model_overflow);
      }
    }
  }
  AddPlainSums(b, batch, oldest);
}

void SettingsOverviewAggregation::AddPlainSums(Bucket& b, const PlainBatch& batch, int64_t* oldest) {
  const size_t n = batch.runs;
  AggregateLower(oldest, batch.first);
  updated_at_ = std::max(updated_at_, batch.latest);
  longest_task_ms_ = std::max(longest_task_ms_, batch.longest);
  // A counter is never negative (it only ever took such sums), so only a sum past
  // the largest int64 overflows; the counter keeps its value then, as run by run.
  const auto add = [this](int64_t* counter, uint64_t sum, bool* overflow) {
    if (*overflow) return;
    int64_t total = 0;
    if (__builtin_add_overflow(*counter, static_cast<int64_t>(sum), &total)) {
      Overflowed(overflow);
    } else {
      *counter = total;
    }
  };
  add(&b.task_count, n, &b.task_overflow);
  add(&total_tokens_, batch.tokens, &token_overflow_);
  add(&b.total_tokens, batch.tokens, &b.token_overflow);
  add(&cache_requests_, batch.requests, &cache_overflow_);
  add(&cache_hits_, batch.hits, &cache_overflow_);
  add(&cache_misses_, batch.misses, &cache_overflow_);
}

bool SettingsOverviewAggregation::SummarizedRunsPlain(const SettingsOverviewRunSummary& s,
                                                      SummarySlots* slots) const {
  // The tests of SumPlainRunsAs, on the summary: every moment in the window, every
  // one-byte field within its bounds (the lowest and highest of each are), the
  // period's currency and models counted already. Every count is small enough that
  // the sums stay below 2^63, as a batch's.
  const uint64_t from = plain_from_, width = plain_width_;
  if (width == 0 || static_cast<uint64_t>(s.first) - from >= width ||
      static_cast<uint64_t>(s.latest) - from >= width) {
    return false;
  }
  if ((((s.flags_low - plain_low_) | (plain_high_ - s.flags_high)) & kAggregatePlainTopBits) != 0)
    return false;
  // Two counts of a run, of below 2^53 each, summed over at most 512 runs.
  static_assert(SettingsOverviewRunSummary::kCountBits + 1 + 9 <= 63 && kSettingsOverviewMaxRuns <= 512);
  if (!settings_overview_names::Same(last_bucket_->currency, s.Currency())) return false;
  for (size_t k = 0; k < s.model_count; ++k) {
    (*slots)[k] = plain_models_.Find(s.ModelName(s.models[k]));
    if ((*slots)[k] == SettingsOverviewRankAccumulator::kNoSlot) return false;
  }
  return true;
}

void SettingsOverviewAggregation::CountSummarizedRuns(const SettingsOverviewRunSummary& s,
                                                      const SummarySlots& slots,
                                                      const SettingsOverviewRunRecord* counted,
                                                      int64_t* oldest) {
  Bucket& b = *last_bucket_;
  // The first run counted already is taken out of the sums: its model and binade are
  // the first ones listed. The moments and durations need not be: it is in the window
  // (or the summary was not plain), and lowering or raising by it again changes nothing.
  std::array<uint64_t, SettingsOverviewRunSummary::kMaxBinades> mantissas;
  std::array<uint16_t, SettingsOverviewRunSummary::kMaxModels> model_uses;
  for (size_t k = 0; k < s.binade_count; ++k) mantissas[k] = s.costs[k].mantissas;
  for (size_t k = 0; k < s.model_count; ++k) model_uses[k] = s.models[k].uses;
  PlainBatch batch;
  batch.runs = s.runs;
  batch.tokens = s.tokens;
  batch.requests = s.requests;
  batch.hits = s.hits;
  batch.misses = s.misses;
  if (counted != nullptr) {
    --batch.runs;
    batch.tokens -=
        static_cast<uint64_t>(counted->prompt_tokens) + static_cast<uint64_t>(counted->completion_tokens);
    batch.requests -= static_cast<uint64_t>(counted->request_count);
    batch.hits -= static_cast<uint64_t>(counted->cache_hit_tokens);
    batch.misses -= static_cast<uint64_t>(counted->cache_miss_tokens);
    const uint64_t bits = std::bit_cast<uint64_t>(counted->cost);
    if (bits != 0) mantissas[0] -= (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    if (!counted->model.empty()) --model_uses[0];
  }
  // The prices by binade: the exact sum is the same in any order and grouping.
  if (!b.cost_overflow) {
    for (size_t k = 0; k < s.binade_count; ++k) {
      if (!b.cost.AddBinade(s.costs[k].exponent, mantissas[k])) {
        Overflowed(&b.cost_overflow);
        break;
      }
    }
  }
  if (!b.model_overflow && models_.ReserveUses(batch.runs)) {
    int64_t* const uses = models_.UseCounts();
    int64_t* const counts = b.models.data();
    for (size_t k = 0; k < s.model_count; ++k) {
      uses[slots[k]] += model_uses[k];
      counts[slots[k]] += model_uses[k];
    }
  } else {
    for (size_t k = 0; k < s.model_count; ++k) {
      for (uint16_t u = 0; u < model_uses[k]; ++u) {
        if (models_.AddToSlot(slots[k], false, false)) Raise(SettingsOverviewRaised::kNumericOverflow);
        if (!b.model_overflow) {
          int64_t& count = b.models[slots[k]];
          if (!SettingsOverviewCheckedAddInt64(count, 1, &count)) Overflowed(&b.model_overflow);
        }
      }
    }
  }
  batch.first = s.first;
  batch.latest = s.latest;
  batch.longest = s.longest;
  AddPlainSums(b, batch, oldest);
}

size_t SettingsOverviewAggregation::PlainRuns(const SettingsOverviewRunRecord* runs, size_t n,
                                              int64_t* oldest) {
  size_t total = 0;
  PlainBatch batch;
  while (total < n) {
    SumPlainRuns(runs + total, n - total, &batch);
    const size_t k = batch.runs;
    if (k > 0) CountPlainRuns(runs + total, batch, oldest);
    total += k;
    if (k < kPlainBatch) break;  // a run that is not plain, or the end
  }
  return total;
}

void SettingsOverviewAggregation::OpenPlainWindow(const DaySpan& day) {
  plain_width_ = 0;
  // CountPlainRuns sets no flags: those a plain run would set must be set already.
  if (&day != last_span_ || !day.active || last_bucket_ == nullptr || last_bucket_->currency.empty() ||
      !last_bucket_->token_evidence || !duration_evidence_) {
    return;
  }
  int64_t from = std::max<int64_t>(last_span_start_, 1);
  if (range_start_) from = std::max(from, range_start_at_);
  int64_t to = std::min(day.end, range_end_at_);
  if (now_at_ < to) to = now_at_ + 1;
  if (to <= from) return;
  // A slot for every model counted so far, so a plain run's model always has one; a
  // slot that stays 0 is never the period's model.
  if (last_bucket_->models.size() < models_.Slots()) last_bucket_->models.resize(models_.Slots(), 0);
  plain_models_ = SettingsOverviewRankAccumulator::Finder(models_);
  const std::string& currency = last_bucket_->currency;
  plain_currency_size_ = currency.size();
  switch (AggregateCurrencyForm(currency.size())) {
    case 3:
      plain_currency_key_ = AggregateCurrencyKeyOf<3>(currency.data(), currency.size());
      break;
    case 2:
      plain_currency_key_ = AggregateCurrencyKeyOf<2>(currency.data(), currency.size());
      break;
    case 4:
      plain_currency_key_ = AggregateCurrencyKeyOf<4>(currency.data(), currency.size());
      break;
    case 1:
      plain_currency_key_ = AggregateCurrencyKeyOf<1>(currency.data(), currency.size());
      break;
    default:
      plain_currency_key_ = {};
      break;  // compared whole
  }
  plain_from_ = static_cast<uint64_t>(from);
  plain_width_ = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
}

bool SettingsOverviewAggregation::ConsumeRun(const SettingsOverviewRunRecord& run, bool* invalid) {
  if (run.completed_at <= 0 || !AggregateCountedOutcome(run.outcome)) {
    *invalid = true;
    return false;
  }
  if (!InRange(run.completed_at)) return false;
  const Include inc = IncludeProfile(run.profile);
  if (inc == Include::kInvalid) *invalid = true;
  if (inc != Include::kCount) return false;
  updated_at_ = std::max(updated_at_, run.completed_at);

  DaySpan& day = LocalDay(run.completed_at);
  if (!day.active) MarkActive(day);
  const int start = day.bucket_start;
  earliest_bucket_ = earliest_bucket_ ? std::min(*earliest_bucket_, start) : start;
  Bucket* bucket = nullptr;
  if (!range_start_ && start < bucket_floor_day_) {
    Raise(SettingsOverviewRaised::kBucketLimit);
  } else {
    if (start != last_bucket_start_) {
      last_bucket_ = &buckets_[start];  // map nodes stay put
      last_bucket_start_ = start;
    }
    bucket = last_bucket_;
    bucket->has_runs = true;
    if (!bucket->task_overflow &&
        !SettingsOverviewCheckedAddInt64(bucket->task_count, 1, &bucket->task_count)) {
      Overflowed(&bucket->task_overflow);
    }
  }

  if (AggregateIsTrue(run.usage_known)) {
    token_evidence_ = true;
    if (bucket) bucket->token_evidence = true;
    int64_t tokens = 0;
    if (!SettingsOverviewCheckedAddInt64(run.prompt_tokens, run.completion_tokens, &tokens)) {
      Overflowed(&token_overflow_);
      if (bucket) bucket->token_overflow = true;
    } else {
      Add(&total_tokens_, tokens, &token_overflow_);
      if (bucket && !bucket->token_overflow &&
          !SettingsOverviewCheckedAddInt64(bucket->total_tokens, tokens, &bucket->total_tokens)) {
        Overflowed(&bucket->token_overflow);
      }
    }
    Add(&cache_requests_, run.request_count, &cache_overflow_);
    Add(&cache_hits_, run.cache_hit_tokens, &cache_overflow_);
    Add(&cache_misses_, run.cache_miss_tokens, &cache_overflow_);
  } else {
    usage_unknown_ = true;
    if (bucket) bucket->usage_unknown = true;
    Raise(SettingsOverviewRaised::kUsageUnknown);
  }

  if (run.duration_present) {
    duration_evidence_ = true;
    longest_task_ms_ = std::max(longest_task_ms_, run.duration_ms);
  } else {
    duration_unknown_ = true;
  }
  if (bucket) AddBucketCost(*bucket, run);
  if (!run.model.empty()) ConsumeModel(bucket, run.model, invalid);
  if (bucket != nullptr) {
    OpenPlainWindow(day);
  } else {
    plain_width_ = 0;
  }
  return true;
}

void SettingsOverviewAggregation::MarkActive(DaySpan& span) {
  if (span.day != last_active_day_ && !active_days_.contains(span.day)) {
    if (!range_start_ && active_days_.size() >= kSettingsOverviewMaxActiveDates) {
      active_dates_limited_ = true;
      Raise(SettingsOverviewRaised::kKeyLimit);
      return;
    }
    active_days_.insert(span.day);
  }
  last_active_day_ = span.day;
  span.active = true;
}

void SettingsOverviewAggregation::AddBucketCost(Bucket& b, const SettingsOverviewRunRecord& run) {
  if (AggregateIsTrue(run.mixed_currency)) {
    b.mixed_currency = true;
    Raise(SettingsOverviewRaised::kMixedCurrency);
    return;
  }
  if (!AggregateIsTrue(run.pricing_known) || !run.mixed_currency.has_value() || run.currency.empty()) {
    b.pricing_unknown = true;
    pricing_incomplete_ = true;
    return;
  }
  if (b.currency.empty()) {
    b.currency = run.currency;
  } else if (!settings_overview_names::Same(b.currency, run.currency)) {
    b.mixed_currency = true;
    Raise(SettingsOverviewRaised::kMixedCurrency);
    return;
  }
  // A sum that leaves the finite range is found when the overview is finished: the
  // sum only grows, so it is past the largest double then if it ever was.
  if (b.cost_overflow || !b.cost.Add(run.cost)) Overflowed(&b.cost_overflow);
}

uint32_t SettingsOverviewAggregation::AddModel(const std::string& model, bool* invalid) {
  if (!SettingsOverviewValidAggregateName(model)) {
    *invalid = true;
    return SettingsOverviewRankAccumulator::kNoSlot;
  }
  const SettingsOverviewRankAccumulator::Added added = models_.Add(model, false, false);
  if (added.limit_reached) Raise(SettingsOverviewRaised::kKeyLimit);
  if (added.overflow) Raise(SettingsOverviewRaised::kNumericOverflow);
  return added.slot;
}

void SettingsOverviewAggregation::ConsumeModel(Bucket* b, const std::string& model, bool* invalid) {
  // A name found in the ranking passed the name rule when it was first added.
  uint32_t slot = models_.Find(model);
  if (slot != SettingsOverviewRankAccumulator::kNoSlot) {
    if (models_.AddToSlot(slot, false, false)) Raise(SettingsOverviewRaised::kNumericOverflow);
  } else {
    slot = AddModel(model, invalid);
    if (slot == SettingsOverviewRankAccumulator::kNoSlot) return;
  }
  if (b == nullptr || b->model_overflow) return;
  if (b->models.size() <= slot) b->models.resize(slot + 1, 0);
  int64_t& count = b->models[slot];
  if (!SettingsOverviewCheckedAddInt64(count, 1, &count)) Overflowed(&b->model_overflow);
}

void SettingsOverviewAggregation::ConsumeSessionUsage(const SettingsOverviewSessionRecord& r, int64_t added) {
  const SettingsOverviewTelemetryRecord& t = *r.telemetry;
  if (!t.confirmed_total_tokens_present || !all_profiles_ || r.meta_state != 1 || !r.meta ||
      r.meta->created_at <= 0 || !InRange(r.meta->created_at)) {
    return;
  }
  token_evidence_ = true;
  if (added < t.confirmed_total_tokens)
    Add(&total_tokens_, t.confirmed_total_tokens - added, &token_overflow_);
}

void SettingsOverviewAggregation::ConsumeCapability(const SettingsOverviewCapabilityRecord& e,
                                                    bool* invalid) {
  if (e.used_at <= 0) {
    *invalid = true;
    return;
  }
  if (!InRange(e.used_at)) return;
  const Include inc = IncludeProfile(SettingsOverviewRunProfileOf(e.profile));
  if (inc == Include::kInvalid) *invalid = true;
  if (inc != Include::kCount) return;
  SettingsOverviewRankAccumulator* rank = AggregateIs(e.kind, "tool")    ? &tools_
                                          : AggregateIs(e.kind, "skill") ? &skills_
                                          : AggregateIs(e.kind, "mcp")   ? &mcp_
                                                                         : nullptr;
  if (rank == nullptr || !SettingsOverviewValidAggregateName(e.name)) {
    *invalid = true;
    return;
  }
  updated_at_ = std::max(updated_at_, e.used_at);
  const bool known = AggregateIsTrue(e.result_known);
  const SettingsOverviewRankAccumulator::Added added = rank->Add(e.name, known, e.failed);
  if (added.limit_reached) Raise(SettingsOverviewRaised::kKeyLimit);
  if (added.overflow) Raise(SettingsOverviewRaised::kNumericOverflow);
  if (rank == &tools_ && known) {
    Add(&tool_known_results_, 1, &tool_health_overflow_);
    if (e.failed) Add(&tool_failures_, 1, &tool_health_overflow_);
  }
}

}  // namespace kestrune::desktop::overview
