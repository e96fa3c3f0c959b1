// Taking in session records and building the overview from what was counted.
#include "desktop/overview/aggregate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestrune::desktop::overview {
namespace {

bool AggregateAllZero(const std::array<uint8_t, 32>& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

bool AggregateIsTrue(const std::optional<bool>& b) {
  return b.has_value() && *b;
}

// A comparison with a word the compiler can inline: runs are checked millions of times.
template <size_t N>
bool AggregateIs(const std::string& s, const char (&word)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), word, N - 1) == 0;
}

// Short strings compared without a library call.
bool AggregateSame(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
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

SettingsOverviewAggregation::DaySpan& SettingsOverviewAggregation::LocalDay(int64_t ms) {
  if (last_span_ != nullptr && last_span_start_ <= ms && ms < last_span_->end) return *last_span_;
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

SettingsOverviewAggregation::Include SettingsOverviewAggregation::IncludeProfile(const std::string& profile) {
  if (profile.empty()) {
    Raise(SettingsOverviewRaised::kProfileUnknown);
    return all_profiles_ ? Include::kCount : Include::kSkip;
  }
  const bool student = AggregateIs(profile, "student");
  if (!student && !AggregateIs(profile, "standard")) return Include::kInvalid;
  return all_profiles_ || student == student_ ? Include::kCount : Include::kSkip;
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
  if (!seen_sessions_.Insert(r.session_key)) return;
  if (r.source_skipped) ++source_skipped_consumed_;
  bool invalid = false;
  if (r.meta_state == 1 && r.meta) {
    ConsumeRecovery(*r.meta, &invalid);
  } else {
    recovery_unknown_ = true;
  }
  if (r.telemetry_state == 1 && r.telemetry) {
    const SettingsOverviewTelemetryRecord& t = *r.telemetry;
    // The retention check needs the oldest moment kept, found on the same pass over
    // the runs and events as their counting (neither depends on the other).
    int64_t oldest = 0;
    const int64_t before = total_tokens_;
    bool counted = false;
    for (const SettingsOverviewRunRecord& run : t.runs) {
      AggregateLower(&oldest, run.completed_at);
      counted = ConsumeRun(run, &invalid) || counted;
    }
    if (counted) {
      Add(&task_count_, 1, &task_overflow_);
      task_evidence_ = true;
    }
    ConsumeSessionUsage(r, std::max<int64_t>(total_tokens_ - before, 0));
    for (const SettingsOverviewCapabilityRecord& e : t.capability_events) {
      AggregateLower(&oldest, e.used_at);
      ConsumeCapability(e, &invalid);
    }
    ConsumeRetention(t, oldest, &invalid);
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
  if (t.history_unknown) {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
  }
  if (t.version < 4 || !t.retention_present || !t.retention_complete) {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
    return;
  }
  const SettingsOverviewRetentionRecord& ret = t.retention;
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
  const SettingsOverviewProfileCounts& dr = ret.dropped_runs;
  const SettingsOverviewProfileCounts& dc = ret.dropped_capability_events;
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

bool SettingsOverviewAggregation::ConsumeRun(const SettingsOverviewRunRecord& run, bool* invalid) {
  if (run.completed_at <= 0 ||
      (!AggregateIs(run.outcome, "completed") && !AggregateIs(run.outcome, "cancelled") &&
       !AggregateIs(run.outcome, "failed"))) {
    *invalid = true;
    return false;
  }
  if (!InRange(run.completed_at)) return false;
  const Include inc = IncludeProfile(run.profile);
  if (inc == Include::kInvalid) *invalid = true;
  if (inc != Include::kCount) return false;
  updated_at_ = std::max(updated_at_, run.completed_at);

  DaySpan& day = LocalDay(run.completed_at);
  MarkActive(day);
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
  return true;
}

void SettingsOverviewAggregation::MarkActive(DaySpan& span) {
  if (span.active) return;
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
  } else if (!AggregateSame(b.currency, run.currency)) {
    b.mixed_currency = true;
    Raise(SettingsOverviewRaised::kMixedCurrency);
    return;
  }
  if (b.cost_overflow || !b.cost.Add(run.cost)) {
    Overflowed(&b.cost_overflow);
    return;
  }
  if (!b.cost.Finite()) {  // never negative: only non-negative terms are added
    Overflowed(&b.cost_overflow);
    b.cost = SettingsOverviewExactSum();
  }
}

void SettingsOverviewAggregation::ConsumeModel(Bucket* b, const std::string& model, bool* invalid) {
  // A name found in the ranking passed the name rule when it was first added.
  uint32_t slot = models_.Find(model);
  bool overflow = false;
  if (slot != SettingsOverviewRankAccumulator::kNoSlot) {
    overflow = models_.AddToSlot(slot, false, false);
  } else if (!SettingsOverviewValidAggregateName(model)) {
    *invalid = true;
    return;
  } else {
    const SettingsOverviewRankAccumulator::Added added = models_.Add(model, false, false);
    if (added.limit_reached) Raise(SettingsOverviewRaised::kKeyLimit);
    slot = added.slot;
    overflow = added.overflow;
  }
  if (overflow) Raise(SettingsOverviewRaised::kNumericOverflow);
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
  const Include inc = IncludeProfile(e.profile);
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
