// Taking in session records and building the overview from what was counted.
#include "desktop/overview/aggregate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrune::desktop::overview {
namespace {

// Folds the 32 bytes into four words, so one set bit anywhere makes the answer false. The copy
// through memcpy keeps the read valid whatever the alignment of the array.
bool AggregateAllZero(const std::array<uint8_t, 32>& key) {
  uint64_t w[4];
  std::memcpy(w, key.data(), sizeof w);
  return (w[0] | w[1] | w[2] | w[3]) == 0;
}

// An unset optional reads as false here, so a caller that must tell "no" from "not known" has to
// test has_value() itself, as AddBucketCost does for mixed_currency.
bool AggregateIsTrue(const std::optional<bool>& b) {
  return b.has_value() && *b;
}

// The same question for the three-state type, so callers need not care which of the two forms a
// record field has.
bool AggregateIsTrue(SettingsOverviewTriState b) {
  return b.IsTrue();
}

// A comparison with a word the compiler can inline: runs are checked millions of times.
template <size_t N>
bool AggregateIs(const std::string& s, const char (&word)[N]) {
  // N counts the literal's terminating zero: for "tool" N is 5 and four bytes are compared. The
  // length test comes first, so memcmp does not read past a shorter string.
  return s.size() == N - 1 && std::memcmp(s.data(), word, N - 1) == 0;
}

// Completed, cancelled or failed: the outcomes of a run that counts.
bool AggregateCountedOutcome(SettingsOverviewRunOutcome o) {
  // One unsigned comparison tests both ends: an outcome below kCompleted wraps to a huge number
  // and fails as well. This needs the three counted enumerators to be consecutive, with kCompleted
  // first and kFailed last.
  return static_cast<unsigned>(o) - static_cast<unsigned>(SettingsOverviewRunOutcome::kCompleted) <=
         static_cast<unsigned>(SettingsOverviewRunOutcome::kFailed) -
             static_cast<unsigned>(SettingsOverviewRunOutcome::kCompleted);
}

// Zero in *oldest means that no moment has been seen, so it must not win as the smallest. From 0,
// the values 500, 300 and -1 leave 500, 300 and 300.
void AggregateLower(int64_t* oldest, int64_t v) {
  if (v > 0 && (*oldest == 0 || v < *oldest)) *oldest = v;
}

}  // namespace

// The checked way to an aggregation. The constructor has no error path, so anything it could
// misread is refused here.
Result<std::unique_ptr<SettingsOverviewAggregation>> NewSettingsOverviewAggregation(
    const NormalizedSettingsOverviewRequest& request, const Time& now,
    const std::optional<LocalZone>& location) {
  if (!location || now.IsZero() || !SettingsOverviewAllowed(request.range, {"30d", "90d", "365d", "all"}) ||
      !SettingsOverviewAllowed(request.granularity, {"day", "week", "month"}) ||
      !SettingsOverviewAllowed(request.profile, {"standard", "student", "all"})) {
    return Fail(kErrInvalidSettingsOverviewRequest);
  }
  // Ownership passes to the caller; the request is copied into the object, so it need not outlive
  // this call.
  return std::unique_ptr<SettingsOverviewAggregation>(
      new SettingsOverviewAggregation(request, now, *location));
}

// Expects a request that has passed the checks above: an unknown granularity would be taken for
// days and an unknown range for the unlimited one.
SettingsOverviewAggregation::SettingsOverviewAggregation(const NormalizedSettingsOverviewRequest& request,
                                                         const Time& now, LocalZone zone)
    : request_(request), location_(std::move(zone)) {
  all_profiles_ = request_.profile == "all";
  student_ = request_.profile == "student";
  // One bit for each profile a plain run may have; ClassifyPlainRunsAs shifts this mask by the
  // run's profile. Runs without a profile get no bit, even for "all", because IncludeProfile must
  // raise a notice for them.
  if (all_profiles_ || !student_)
    plain_profiles_ |= 1u << static_cast<unsigned>(SettingsOverviewRunProfile::kStandard);
  if (all_profiles_ || student_)
    plain_profiles_ |= 1u << static_cast<unsigned>(SettingsOverviewRunProfile::kStudent);
  granularity_ = request_.granularity == "week"    ? Granularity::kWeek
                 : request_.granularity == "month" ? Granularity::kMonth
                                                   : Granularity::kDay;
  // Today is the date in the user's zone, not in UTC; the periods and the range limits below
  // follow from it.
  today_ = SettingsOverviewCivilDateFromTime(now, location_);
  // The end is exclusive: the first moment of tomorrow.
  range_end_at_ = MidnightAt(SettingsOverviewAddDays(today_, 1));
  now_at_ = now.UnixMilli();
  current_bucket_ = SettingsOverviewBucketStart(today_, request_.granularity);
  // The oldest period that is kept. The current one counts towards the maximum, hence the minus
  // one: with a maximum of 10, the floor would lie nine periods back.
  bucket_floor_ =
      SettingsOverviewAddBuckets(current_bucket_, request_.granularity, -(kSettingsOverviewMaxBuckets - 1));
  bucket_floor_day_ = DayNumber(bucket_floor_);
  // Zero stands for the range without a start.
  const int span = request_.range == "30d"    ? 30
                   : request_.range == "90d"  ? 90
                   : request_.range == "365d" ? 365
                                              : 0;
  if (span > 0) {
    // Today is one of the days: "30d" goes back 29 days, which makes 30 dates in all. For "all",
    // range_start_ stays empty, and that is what the other methods test.
    range_start_ = SettingsOverviewAddDays(today_, -(span - 1));
    range_start_at_ = MidnightAt(*range_start_);
  }
}

// Unix milliseconds of the local start of the date, comparable with the moments in the records.
int64_t SettingsOverviewAggregation::MidnightAt(SettingsOverviewDate d) const {
  if (const std::optional<Time> t = location_.Midnight(d)) return t->UnixMilli();
  // A date the C library cannot place: its UTC midnight keeps the periods ordered.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::sys_days(d).time_since_epoch())
      .count();
}

// Days since 1970-01-01, so 1970-01-02 gives 1. Plain integers serve as keys for periods and
// active days and compare in date order.
int SettingsOverviewAggregation::DayNumber(SettingsOverviewDate d) const {
  return std::chrono::sys_days(d).time_since_epoch().count();
}

// Fills in the day and its period but not the end, which PlaceDay sets on the spans it keeps.
SettingsOverviewAggregation::DaySpan SettingsOverviewAggregation::Describe(SettingsOverviewDate d) const {
  DaySpan span;
  span.day = DayNumber(d);
  span.bucket_start = DayNumber(SettingsOverviewBucketStart(d, request_.granularity));
  return span;
}

// Finds the local day that holds ms, from the cached spans if possible. The result is a reference
// into shared state, so that MarkActive can record on the span itself that its day has been
// counted.
SettingsOverviewAggregation::DaySpan& SettingsOverviewAggregation::PlaceDay(int64_t ms) {
  plain_width_ = 0;  // the window belongs to the last span
  // The first span that starts after ms; the one before it is the sole candidate. Its end must
  // still be checked because days may be missing between spans: with [100, 200) and [300, 400)
  // cached, 250 steps back to the first and is not in it.
  auto it = day_spans_.upper_bound(ms);
  if (it != day_spans_.begin()) {
    --it;
    if (ms < it->second.end) {
      last_span_start_ = it->first;
      last_span_ = &it->second;  // map nodes stay put
      return it->second;
    }
  }
  // Not cached: the zone is asked for the date and for both of its midnights. The end is the next
  // midnight rather than the start plus 24 hours, since a day with a clock change is shorter or
  // longer.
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
  // One slot shared by all such days, overwritten by the next one. last_span_ is not pointed at
  // it, so OpenPlainWindow opens no window for it.
  unplaced_ = Describe(date);
  return unplaced_;
}

// A moment equal to now is in range, a later one is not, even if it is still today. Without a
// range start there is no lower limit.
bool SettingsOverviewAggregation::InRange(int64_t t) const {
  return t <= now_at_ && t < range_end_at_ && (!range_start_ || t >= range_start_at_);
}

// Decides whether a record with this profile is counted, passed over or marked invalid. The notice
// for a missing profile is raised even when the record is then skipped, since it might have
// belonged to the chosen profile.
SettingsOverviewAggregation::Include SettingsOverviewAggregation::IncludeProfile(
    SettingsOverviewRunProfile profile) {
  switch (profile) {
    case SettingsOverviewRunProfile::kNone:
      Raise(SettingsOverviewRaised::kProfileUnknown);
      return all_profiles_ ? Include::kCount : Include::kSkip;
    case SettingsOverviewRunProfile::kStandard:
    case SettingsOverviewRunProfile::kStudent:
      // With one profile chosen, the two sides agree when the record has that profile: a student
      // run while student_ is false compares true with false and is skipped.
      return all_profiles_ || (profile == SettingsOverviewRunProfile::kStudent) == student_ ? Include::kCount
                                                                                            : Include::kSkip;
    case SettingsOverviewRunProfile::kOther:
      break;
  }
  // Reached for a profile that is present but not one of the known ones.
  return Include::kInvalid;
}

// Marks the one sum as unusable through its own flag and notes for the whole overview that some
// number overflowed.
void SettingsOverviewAggregation::Overflowed(bool* flag) {
  *flag = true;
  Raise(SettingsOverviewRaised::kNumericOverflow);
}

// The flag is sticky: once it is set, the counter is left alone, so a later small value cannot
// make a broken sum look whole. Counters that share a flag stop together.
void SettingsOverviewAggregation::Add(int64_t* counter, int64_t v, bool* overflow) {
  if (*overflow) return;
  if (!SettingsOverviewCheckedAddInt64(*counter, v, counter)) Overflowed(overflow);
}

// Takes in one session: its recovery, runs, usage, capability events and retention, in that order.
// An invalid part marks the record but does not undo or prevent the counting of its other parts.
void SettingsOverviewAggregation::Consume(const SettingsOverviewSessionRecord& r) {
  // Once finished, further records change nothing.
  if (finished_) return;
  if (AggregateAllZero(r.session_key)) {
    Raise(SettingsOverviewRaised::kInvalidRecord);
    // A record the source has already skipped is not added to the skips found here, so it is not
    // counted twice.
    if (!r.source_skipped) ++semantic_skipped_;
    return;
  }
  // Null unless the state says the telemetry was read and it is really there; everything below
  // tests this one pointer.
  const SettingsOverviewTelemetryRecord* t = r.telemetry_state == 1 && r.telemetry ? &*r.telemetry : nullptr;
  // A new session's place in the set is most likely not cached: it is fetched while
  // the first runs are sorted out, which changes nothing (a repeat is not counted).
  seen_sessions_.Prefetch(r.session_key);
  std::array<uint32_t, kPlainBatch> slots;
  // Sorting out is const, so it may run before the duplicate check. Nothing is counted until
  // Insert has accepted the session.
  const size_t plain = t != nullptr ? ClassifyPlainRuns(t->runs.data(), t->runs.size(), slots.data()) : 0;
  // The first record with a key wins; a repeat is dropped whole, even if its contents differ.
  if (!seen_sessions_.Insert(r.session_key)) return;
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
    // The total before this session's runs, so that ConsumeSessionUsage can be told how much they
    // added.
    const int64_t before = total_tokens_;
    bool counted = false;
    size_t i = 0;
    // What was sorted out still holds: the recovery changed nothing it looked at.
    if (plain > 0) {
      CountPlainRuns(t->runs.data(), plain, slots.data(), &oldest);
      counted = true;
      i = plain;
    }
    // A short batch has ended at a run already known not to be plain, so that run goes straight to
    // ConsumeRun without a second test. With 10 runs of which the first 4 are plain, runs 0 to 3
    // are counted as a batch, run 4 here, and the loop goes on at run 5. A full batch says nothing
    // about the next run and goes directly to the loop.
    if (plain < kPlainBatch && i < t->runs.size()) {
      // The first run that is not plain.
      const SettingsOverviewRunRecord& run = t->runs[i++];
      AggregateLower(&oldest, run.completed_at);
      counted = ConsumeRun(run, &invalid) || counted;
    }
    while (i < t->runs.size()) {
      // Zero runs are taken while the window is closed. The ConsumeRun below may then open it, so
      // the next turn can take a whole stretch at once.
      if (const size_t taken = PlainRuns(t->runs.data() + i, t->runs.size() - i, &oldest)) {
        counted = true;
        i += taken;
        if (i == t->runs.size()) break;
      }
      const SettingsOverviewRunRecord& run = t->runs[i++];
      AggregateLower(&oldest, run.completed_at);
      counted = ConsumeRun(run, &invalid) || counted;
    }
    // The overall count grows by one per session with a counted run, whereas a period's task_count
    // grows with each run.
    if (counted) {
      Add(&task_count_, 1, &task_overflow_);
      task_evidence_ = true;
    }
    // Must follow the runs, whose tokens are what the session's own total is compared with.
    ConsumeSessionUsage(r, std::max<int64_t>(total_tokens_ - before, 0));
    for (const SettingsOverviewCapabilityRecord& e : t->capability_events) {
      AggregateLower(&oldest, e.used_at);
      ConsumeCapability(e, &invalid);
    }
    // Must come last: oldest is complete only after all runs and events have been seen, including
    // those that were not counted.
    ConsumeRetention(*t, oldest, &invalid);
  } else {
    // Without telemetry nothing is known about what is missing from either history, so both are
    // marked as without a bound.
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
  }
  // Raised and counted once per session, however many of its parts were invalid.
  if (invalid) {
    Raise(SettingsOverviewRaised::kInvalidRecord);
    if (!r.source_skipped) ++semantic_skipped_;
  }
}

// Counts a recovered session once per recovery hash. Every early return that leaves a doubt sets a
// flag for it, so that a low count is not taken for a complete one.
void SettingsOverviewAggregation::ConsumeRecovery(const SettingsOverviewRecordMeta& meta, bool* invalid) {
  if (!meta.recovered) return;
  // Without a usable moment it cannot be said whether the recovery is in range, so the count
  // becomes uncertain. A recovery known to be out of range, below, leaves no such doubt.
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
  // No profile is read for a recovery, so it cannot be assigned when one profile is chosen; it is
  // reported as unknown instead of being counted.
  if (!all_profiles_) {
    recovery_profile_unknown_ = true;
    Raise(SettingsOverviewRaised::kRecoveryProfileUnknown);
    return;
  }
  updated_at_ = std::max(updated_at_, meta.created_at);
  // Several sessions may share a recovery. The repeats still move updated_at_ forward above but do
  // not add to the count.
  if (!seen_recoveries_.Insert(meta.recovery_hash)) return;
  Add(&recovery_count_, 1, &recovery_overflow_);
}

// Works out how far the histories of runs and capability events can be relied on, given what the
// session says it has dropped. Here oldest is the smallest positive moment among the retained runs
// and events, or 0 if there is none.
void SettingsOverviewAggregation::ConsumeRetention(const SettingsOverviewTelemetryRecord& t, int64_t oldest,
                                                   bool* invalid) {
  if (t.history_unknown) {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
  }
  // Older or incomplete retention data cannot say what was dropped, so both histories lose their
  // bound and the fields are not looked at.
  if (t.version < 4 || !t.retention_present || !t.retention_complete) {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
    return;
  }
  const SettingsOverviewRetentionRecord& ret = t.retention;
  // Returns false if the three counts do not fit in an int64.
  const auto sum3 = [](const SettingsOverviewProfileCounts& c, int64_t* out) {
    int64_t s = 0;
    return SettingsOverviewCheckedAddInt64(c.standard, c.student, &s) &&
           SettingsOverviewCheckedAddInt64(s, c.unknown, out);
  };
  int64_t runs_sum = 0;
  int64_t caps_sum = 0;
  const bool runs_ok = sum3(ret.dropped_runs, &runs_sum);
  const bool caps_ok = sum3(ret.dropped_capability_events, &caps_sum);
  // An overflow in one history does not touch the other, which may still get an exact bound from
  // scope below.
  if (!runs_ok) {
    Raise(SettingsOverviewRaised::kNumericOverflow);
    run_history_.MarkUnbounded();
  }
  if (!caps_ok) {
    Raise(SettingsOverviewRaised::kNumericOverflow);
    cap_history_.MarkUnbounded();
  }
  const SettingsOverviewProfileCounts& dr = ret.dropped_runs;
  const SettingsOverviewProfileCounts& dc = ret.dropped_capability_events;
  const bool dropped = dr.standard > 0 || dr.student > 0 || dr.unknown > 0 || dc.standard > 0 ||
                       dc.student > 0 || dc.unknown > 0;
  // The record must agree with what was found in it: the same oldest moment, and a time of
  // dropping exactly when something was dropped.
  const bool consistent =
      ret.oldest_retained_at == oldest && (dropped ? ret.newest_dropped_at > 0 : ret.newest_dropped_at == 0);
  // Retention drops from the old end, so nothing kept may be older than the newest item dropped:
  // oldest 400 with newest dropped 500 is refused, while equal moments pass. With oldest at 0
  // nothing was kept and there is nothing to compare.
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
  // Adds up the dropped items that could concern this request. Those of unknown profile are
  // included even when one profile is chosen, because they may belong to it.
  const auto relevant = [this](const SettingsOverviewProfileCounts& c, int64_t* out) {
    if (all_profiles_) {
      int64_t s = 0;
      return SettingsOverviewCheckedAddInt64(c.standard, c.student, &s) &&
             SettingsOverviewCheckedAddInt64(s, c.unknown, out);
    }
    return SettingsOverviewCheckedAddInt64(student_ ? c.student : c.standard, c.unknown, out);
  };
  // Marks one history as incomplete up to the newest dropped moment. If its sum overflowed, it has
  // already been marked above.
  const auto scope = [&](bool sum_ok, const SettingsOverviewProfileCounts& c, History& h) {
    if (!sum_ok) return;
    int64_t n = 0;
    if (!relevant(c, &n)) {
      Raise(SettingsOverviewRaised::kNumericOverflow);
      h.MarkUnbounded();
      return;
    }
    // A loss that lies wholly before the range does not matter: with a range from 1000 and a
    // newest dropped moment of 900, everything dropped was too old to count anyway.
    if (n > 0 && (!range_start_ || ret.newest_dropped_at >= range_start_at_))
      h.MarkUntil(ret.newest_dropped_at);
  };
  scope(runs_ok, dr, run_history_);
  scope(caps_ok, dc, cap_history_);
}

// Returns how many runs from the front are plain and writes the model slot of each; slots past
// that number are not written. The currency form is fixed for the whole batch, so the loop does
// not branch on the length for each run.
template <int kCurrencyForm>
size_t SettingsOverviewAggregation::ClassifyPlainRunsAs(const SettingsOverviewRunRecord* runs, size_t n,
                                                        uint32_t* slots) const {
  // Read once: the stores to slots could otherwise be taken to change them.
  const uint64_t from = plain_from_;
  const uint64_t width = plain_width_;
  const uint32_t profiles = plain_profiles_;
  const size_t currency_size = plain_currency_size_;
  const settings_overview_names::ShortKey currency_key = plain_currency_key_;
  const std::string& currency = last_bucket_->currency;
  const SettingsOverviewRankAccumulator::Finder models(models_);
  // A currency of currency_size bytes, as settings_overview_names::KeyOf would key
  // it for that length, compared with the period's.
  const auto same_currency = [&](const std::string& c) {
    // Needs c to have exactly currency_size bytes; the reads below rely on it, so the size is
    // tested before this is called.
    const char* p = c.data();
    if constexpr (kCurrencyForm == 0) {
      return std::memcmp(p, currency.data(), currency_size) == 0;
    } else {
      settings_overview_names::ShortKey k;
      if constexpr (kCurrencyForm == 3) {
        // Two reads of eight bytes cover any length from 8 to 16 by overlapping: for 11 bytes they
        // take bytes 0 to 7 and 3 to 10.
        std::memcpy(&k.first, p, 8);
        std::memcpy(&k.last, p + currency_size - 8, 8);
      } else if constexpr (kCurrencyForm == 2) {
        // The same with four bytes each, for lengths 4 to 7: for 5 bytes, bytes 0 to 3 and 1 to 4.
        uint32_t lo = 0, hi = 0;
        std::memcpy(&hi, p, 4);
        std::memcpy(&lo, p + currency_size - 4, 4);
        k.first = (uint64_t{hi} << 32) | lo;
      } else {
        // For lengths 1 to 3, the first, middle and last byte: positions 0, 1, 2 for three bytes,
        // 0, 1, 1 for two and 0 three times for one. Since lengths are equal, equal keys mean
        // equal strings.
        k.first = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
                  (uint64_t{static_cast<uint8_t>(p[currency_size / 2])} << 8) |
                  static_cast<uint8_t>(p[currency_size - 1]);
      }
      return k == currency_key;
    }
  };
  // The slots array holds one batch, so a longer list is cut here and the caller comes back for
  // the rest.
  n = std::min(n, kPlainBatch);
  size_t taken = 0;
  for (; taken < n; ++taken) {
    const SettingsOverviewRunRecord& run = runs[taken];
    if (taken + 4 < n) {
      // A run spans a few cache lines and this is where each is read first: asking
      // for them four runs ahead lets their waits overlap the work on these.
      const char* ahead = reinterpret_cast<const char*>(&runs[taken + 4]);
      for (size_t at = 0; at < sizeof(SettingsOverviewRunRecord); at += 64) __builtin_prefetch(ahead + at);
    }
    // Everything ConsumeRun would look at: a run that passes is valid, in range, of a
    // counted profile, in the last run's day and period, with known usage, price and
    // duration in the period's currency, and a model counted before or none. The
    // tests of its fields are joined into one, so they cost one branch.
    int64_t tokens = 0;
    // The first test covers both ends of the window: with from 1000 and width 500, 999 wraps to a
    // huge number and fails, 1499 passes and 1500 fails. Joining the three counts with | leaves
    // the sign bit set if any of them is negative. The single & evaluates every operand, so none
    // may depend on an earlier one having passed.
    const bool plain = (static_cast<uint64_t>(run.completed_at) - from < width) &
                       (((profiles >> static_cast<unsigned>(run.profile)) & 1) != 0) &
                       AggregateCountedOutcome(run.outcome) & run.usage_known.IsTrue() &
                       run.pricing_known.IsTrue() & run.mixed_currency.IsFalse() & run.duration_present &
                       ((run.request_count | run.cache_hit_tokens | run.cache_miss_tokens) >= 0) &
                       SettingsOverviewCheckedAddInt64(run.prompt_tokens, run.completion_tokens, &tokens) &
                       (run.currency.size() == currency_size);
    if (!plain || !same_currency(run.currency)) break;
    // Stays like this for a run without a model, which is plain but adds to no ranking.
    uint32_t slot = SettingsOverviewRankAccumulator::kNoSlot;
    if (!run.model.empty()) {
      slot = models.Find(run.model);
      // A new model ends the batch, because its name must be checked and added, which ConsumeRun
      // does.
      if (slot == SettingsOverviewRankAccumulator::kNoSlot) break;
    }
    slots[taken] = slot;
  }
  return taken;
}

// Picks the comparison that suits the length of the period's currency. It changes no member, so
// its answer holds until a run is counted or the window moves.
size_t SettingsOverviewAggregation::ClassifyPlainRuns(const SettingsOverviewRunRecord* runs, size_t n,
                                                      uint32_t* slots) const {
  // A width of zero means that the window is closed and the plain_ values may be stale.
  if (plain_width_ == 0) return 0;
  // The window opens only for a period with a currency, so the length is at least 1.
  const size_t currency_size = plain_currency_size_;
  if (currency_size > settings_overview_names::kShortName) return ClassifyPlainRunsAs<0>(runs, n, slots);
  if (currency_size >= 8) return ClassifyPlainRunsAs<3>(runs, n, slots);
  if (currency_size >= 4) return ClassifyPlainRunsAs<2>(runs, n, slots);
  return ClassifyPlainRunsAs<1>(runs, n, slots);
}

// Does for n runs together what ConsumeRun would do for each. The runs and slots must come from
// ClassifyPlainRuns with no change to the window in between, since nothing is tested again here.
void SettingsOverviewAggregation::CountPlainRuns(const SettingsOverviewRunRecord* runs, size_t n,
                                                 const uint32_t* slots, int64_t* oldest) {
  Bucket& b = *last_bucket_;
  // The sums of the runs, added to the counters once at the end: every term is
  // non-negative, so a counter overflows then exactly when it would have run by run.
  // The prices and models are counted after the loop, each on its own, so this one
  // touches nothing but the runs and its own sums.
  uint64_t tokens = 0, requests = 0, hits = 0, misses = 0;
  uint64_t terms = 0;  // every term's bits: below 2^58 each, a batch's sums stay below 2^63
  int64_t latest = updated_at_, longest = longest_task_ms_;
  int64_t first = std::numeric_limits<int64_t>::max();  // every plain run's moment is positive
  std::array<double, kPlainBatch> costs;
  // The bound above rests on this: 32 terms below 2^58 add up to less than 2^63.
  static_assert(kPlainBatch <= 32);
  for (size_t i = 0; i < n; ++i) {
    const SettingsOverviewRunRecord& run = runs[i];
    first = std::min(first, run.completed_at);
    latest = std::max(latest, run.completed_at);
    longest = std::max(longest, run.duration_ms);
    // Both non-negative, their sum checked by ClassifyPlainRuns.
    const uint64_t run_tokens = static_cast<uint64_t>(run.prompt_tokens + run.completion_tokens);
    tokens += run_tokens;
    requests += static_cast<uint64_t>(run.request_count);
    hits += static_cast<uint64_t>(run.cache_hit_tokens);
    misses += static_cast<uint64_t>(run.cache_miss_tokens);
    // Joining with | is enough to find a large term: the result reaches 2^58 exactly when one of
    // the terms does.
    terms |= run_tokens | static_cast<uint64_t>(run.request_count) |
             static_cast<uint64_t>(run.cache_hit_tokens) | static_cast<uint64_t>(run.cache_miss_tokens);
    costs[i] = run.cost;
  }
  // Larger terms: the sums again, noting one past 2^64 (wide, past the largest int64
  // as well); the cache's three counters share one overflow flag, so they share one
  // for this too.
  bool tokens_wide = false, cache_wide = false;
  if (terms >= uint64_t{1} << 58) {
    tokens = requests = hits = misses = 0;
    for (size_t i = 0; i < n; ++i) {
      const SettingsOverviewRunRecord& run = runs[i];
      const uint64_t run_tokens = static_cast<uint64_t>(run.prompt_tokens + run.completion_tokens);
      tokens_wide |= __builtin_add_overflow(tokens, run_tokens, &tokens);
      cache_wide |= __builtin_add_overflow(requests, static_cast<uint64_t>(run.request_count), &requests);
      cache_wide |= __builtin_add_overflow(hits, static_cast<uint64_t>(run.cache_hit_tokens), &hits);
      cache_wide |= __builtin_add_overflow(misses, static_cast<uint64_t>(run.cache_miss_tokens), &misses);
    }
  }
  // In run order, stopping at the first price refused, as run by run.
  if (!b.cost_overflow && !b.cost.AddAll(costs.data(), n)) Overflowed(&b.cost_overflow);
  // The quick way needs a period whose model counts are still good. Otherwise each run is counted
  // by itself, so that the overall ranking goes on growing while an overflowed period stays as it
  // is. As the loop covers the whole batch, AddUses must have counted nothing when it returns
  // false.
  if (b.model_overflow || !models_.AddUses(slots, n, b.models.data())) {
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
  // Needs at least one run: with n at 0, first would still be the largest int64 and could be
  // stored as the oldest moment. Both callers check for this.
  AggregateLower(oldest, first);
  updated_at_ = latest;
  longest_task_ms_ = longest;
  const auto add = [this](int64_t* counter, uint64_t sum, bool wide, bool* overflow) {
    if (*overflow) return;
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // The limit is tested before the cast, which would otherwise turn a sum above the int64 range
    // into a negative number.
    if (wide || sum > kMax || !SettingsOverviewCheckedAddInt64(*counter, static_cast<int64_t>(sum), counter))
      Overflowed(overflow);
  };
  add(&b.task_count, n, false, &b.task_overflow);
  add(&total_tokens_, tokens, tokens_wide, &token_overflow_);
  add(&b.total_tokens, tokens, tokens_wide, &b.token_overflow);
  add(&cache_requests_, requests, cache_wide, &cache_overflow_);
  add(&cache_hits_, hits, cache_wide, &cache_overflow_);
  add(&cache_misses_, misses, cache_wide, &cache_overflow_);
}

// Counts the longest plain stretch at the front, batch by batch, and returns its length. It may be
// 0, in which case nothing was changed.
size_t SettingsOverviewAggregation::PlainRuns(const SettingsOverviewRunRecord* runs, size_t n,
                                              int64_t* oldest) {
  size_t total = 0;
  std::array<uint32_t, kPlainBatch> slots;
  while (total < n) {
    const size_t k = ClassifyPlainRuns(runs + total, n - total, slots.data());
    if (k > 0) CountPlainRuns(runs + total, k, slots.data(), oldest);
    total += k;
    if (k < kPlainBatch) break;  // a run that is not plain, or the end
  }
  return total;
}

// Sets the span of moments in which further runs can be taken as plain: those of the day and
// period of the run just counted. Whatever can differ between such runs is left to
// ClassifyPlainRunsAs.
void SettingsOverviewAggregation::OpenPlainWindow(const DaySpan& day) {
  // Closed first, so that each early return below leaves no window from an earlier run.
  plain_width_ = 0;
  // CountPlainRuns sets no flags: those a plain run would set must be set already.
  if (&day != last_span_ || !day.active || last_bucket_ == nullptr || last_bucket_->currency.empty() ||
      !last_bucket_->token_evidence || !duration_evidence_) {
    return;
  }
  // The window starts at 1 at the earliest, since a moment of 0 or less is invalid and must reach
  // ConsumeRun.
  int64_t from = std::max<int64_t>(last_span_start_, 1);
  if (range_start_) from = std::max(from, range_start_at_);
  int64_t to = std::min(day.end, range_end_at_);
  // The end is exclusive but now itself is in range, hence the plus one: with a day ending at 2000
  // and now at 1500, the window ends at 1501 and a run at 1500 is still plain.
  if (now_at_ < to) to = now_at_ + 1;
  if (to <= from) return;
  // A slot for every model counted so far, so a plain run's model always has one; a
  // slot that stays 0 is never the period's model.
  if (last_bucket_->models.size() < models_.Slots()) last_bucket_->models.resize(models_.Slots(), 0);
  // Copies of the period's currency, which AddBucketCost sets once and does not replace, so they
  // hold as long as the window does.
  plain_currency_size_ = last_bucket_->currency.size();
  plain_currency_key_ = settings_overview_names::KeyOf(last_bucket_->currency);
  plain_from_ = static_cast<uint64_t>(from);
  plain_width_ = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
}

// The full path for one run. Returns whether it was counted; *invalid is set for a run that breaks
// a rule, but not for one that is merely out of range or of another profile.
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
  // Taken before the limit on periods is applied, so it also reflects runs that are too old to get
  // a period.
  earliest_bucket_ = earliest_bucket_ ? std::min(*earliest_bucket_, start) : start;
  Bucket* bucket = nullptr;
  // Only a range without a start can reach back this far. Such a run still adds to the overall
  // totals and the model ranking, but bucket stays null and no period shows it.
  if (!range_start_ && start < bucket_floor_day_) {
    Raise(SettingsOverviewRaised::kBucketLimit);
  } else {
    // Neighbouring runs mostly fall in the same period, so the map is searched only when the
    // period changes.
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
      // The run's own sum does not fit, so neither the total nor the period can hold it, and both
      // are marked.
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
    // The run stays counted as a task, but its tokens are missing, which the period and the
    // overview must both be able to tell.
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
  // Must come before the window is opened: the model may be new, and OpenPlainWindow sizes the
  // period's counts for all models known by then.
  if (!run.model.empty()) ConsumeModel(bucket, run.model, invalid);
  if (bucket != nullptr) {
    OpenPlainWindow(day);
  } else {
    // last_bucket_ may still be a different period here, so an open window would count the next
    // runs in the wrong one.
    plain_width_ = 0;
  }
  return true;
}

// Adds the day to the set of active days and remembers this on the span, so later runs of a cached
// day skip the search.
void SettingsOverviewAggregation::MarkActive(DaySpan& span) {
  if (span.day != last_active_day_ && !active_days_.contains(span.day)) {
    // Only the range without a start needs this limit. A refused day keeps active at false, so it
    // gets no window and its later runs come through here again.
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

// Adds the run's price to the period, or notes why the period's sum is incomplete. A price that is
// left out does not affect the run's tokens or its task count.
void SettingsOverviewAggregation::AddBucketCost(Bucket& b, const SettingsOverviewRunRecord& run) {
  if (AggregateIsTrue(run.mixed_currency)) {
    b.mixed_currency = true;
    Raise(SettingsOverviewRaised::kMixedCurrency);
    return;
  }
  // An unset mixed_currency counts as an unknown price: it cannot be said that the amount is in a
  // single currency.
  if (!AggregateIsTrue(run.pricing_known) || !run.mixed_currency.has_value() || run.currency.empty()) {
    b.pricing_unknown = true;
    pricing_incomplete_ = true;
    return;
  }
  // The first priced run decides the period's currency. If that is USD, a later run in EUR marks
  // the period as mixed and its cost is left out, so amounts in different currencies are not added
  // together.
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

// Adds a model seen for the first time and counts this first use. Returns kNoSlot for a name that
// breaks the rule, before the ranking is touched.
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

// Counts one use overall and, if there is a period, one in it. The slot from the ranking is also
// the index into the period's counts.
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
  // Periods hold counts up to the highest slot they have needed: slot 5 with three counts present
  // grows the list to six, the new ones at 0.
  if (b->models.size() <= slot) b->models.resize(slot + 1, 0);
  int64_t& count = b->models[slot];
  if (!SettingsOverviewCheckedAddInt64(count, 1, &count)) Overflowed(&b->model_overflow);
}

// Raises the total to the session's confirmed tokens where its runs account for fewer: confirmed
// 1000 with 700 added gives 300 more, while 1200 added gives nothing. The caller must have checked
// that the telemetry is present.
void SettingsOverviewAggregation::ConsumeSessionUsage(const SettingsOverviewSessionRecord& r, int64_t added) {
  const SettingsOverviewTelemetryRecord& t = *r.telemetry;
  // The confirmed total is not split by profile or by moment, so it is used only for all profiles
  // together, and the session's creation decides whether it is in range. No period receives the
  // extra tokens.
  if (!t.confirmed_total_tokens_present || !all_profiles_ || r.meta_state != 1 || !r.meta ||
      r.meta->created_at <= 0 || !InRange(r.meta->created_at)) {
    return;
  }
  token_evidence_ = true;
  if (added < t.confirmed_total_tokens)
    Add(&total_tokens_, t.confirmed_total_tokens - added, &token_overflow_);
}

// Counts one use of a tool, skill or mcp entry in the ranking of its kind. Kind and name are
// checked after range and profile, so a bad name on an event that would not count does not make
// the session invalid.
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
  // The result goes along with the use, so the ranking can tell a failure from an outcome that is
  // not known.
  const SettingsOverviewRankAccumulator::Added added = rank->Add(e.name, known, e.failed);
  if (added.limit_reached) Raise(SettingsOverviewRaised::kKeyLimit);
  if (added.overflow) Raise(SettingsOverviewRaised::kNumericOverflow);
  // Tool failures are counted only among the known results, so they cannot exceed them. Both
  // counters share a flag: if either overflows, the pair is no longer added to.
  if (rank == &tools_ && known) {
    Add(&tool_known_results_, 1, &tool_health_overflow_);
    if (e.failed) Add(&tool_failures_, 1, &tool_health_overflow_);
  }
}

}  // namespace kestrune::desktop::overview
