// Taking in session records and building the overview from what was counted.
#include "desktop/overview/aggregate.h"

#include <algorithm>
#include <cmath>

namespace kestrune::desktop::overview {
namespace {

bool AggregateAllZero(const std::array<uint8_t, 32>& key) {
  return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

bool AggregateIsTrue(const std::optional<bool>& b) {
  return b.has_value() && *b;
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
  today_ = SettingsOverviewCivilDateFromTime(now, location_);
  range_end_at_ = MidnightAt(SettingsOverviewAddDays(today_, 1));
  now_at_ = now.UnixMilli();
  current_bucket_ = SettingsOverviewBucketStart(today_, request_.granularity);
  bucket_floor_ =
      SettingsOverviewAddBuckets(current_bucket_, request_.granularity, -(kSettingsOverviewMaxBuckets - 1));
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

SettingsOverviewDate SettingsOverviewAggregation::LocalDate(int64_t ms) {
  if (last_span_ && last_span_start_ <= ms && ms < last_span_->end) return last_span_->date;
  auto it = day_spans_.upper_bound(ms);
  if (it != day_spans_.begin()) {
    --it;
    if (ms < it->second.end) {
      last_span_start_ = it->first;
      last_span_ = it->second;
      return it->second.date;
    }
  }
  const SettingsOverviewDate date = SettingsOverviewCivilDateFromMillis(ms, location_);
  const std::optional<Time> start = location_.Midnight(date);
  const std::optional<Time> end = location_.Midnight(SettingsOverviewAddDays(date, 1));
  // Only a day the zone places around ms is kept, so a cached answer is the C library's.
  if (start && end && start->UnixMilli() <= ms && ms < end->UnixMilli()) {
    day_spans_[start->UnixMilli()] = DaySpan{end->UnixMilli(), date};
  }
  return date;
}

bool SettingsOverviewAggregation::InRange(int64_t t) const {
  return t <= now_at_ && t < range_end_at_ && (!range_start_ || t >= range_start_at_);
}

SettingsOverviewAggregation::Include SettingsOverviewAggregation::IncludeProfile(std::string_view profile) {
  if (profile.empty()) {
    reasons_.insert("profile_unknown");
    return all_profiles_ ? Include::kCount : Include::kSkip;
  }
  if (profile != "standard" && profile != "student") return Include::kInvalid;
  return all_profiles_ || (profile == "student") == student_ ? Include::kCount : Include::kSkip;
}

void SettingsOverviewAggregation::Overflowed(bool* flag) {
  *flag = true;
  reasons_.insert("numeric_overflow");
}

void SettingsOverviewAggregation::Add(int64_t* counter, int64_t v, bool* overflow) {
  if (*overflow) return;
  if (!SettingsOverviewCheckedAddInt64(*counter, v, counter)) Overflowed(overflow);
}

void SettingsOverviewAggregation::Consume(const SettingsOverviewSessionRecord& r) {
  if (finished_) return;
  if (AggregateAllZero(r.session_key)) {
    reasons_.insert("invalid_record");
    if (!r.source_skipped) ++semantic_skipped_;
    return;
  }
  if (!seen_sessions_.insert(r.session_key).second) return;
  if (r.source_skipped) ++source_skipped_consumed_;
  bool invalid = false;
  if (r.meta_state == 1 && r.meta) {
    ConsumeRecovery(*r.meta, &invalid);
  } else {
    recovery_unknown_ = true;
  }
  if (r.telemetry_state == 1 && r.telemetry) {
    const SettingsOverviewTelemetryRecord& t = *r.telemetry;
    ConsumeRetention(t, &invalid);
    const int64_t before = total_tokens_;
    bool counted = false;
    for (const SettingsOverviewRunRecord& run : t.runs) counted = ConsumeRun(run, &invalid) || counted;
    if (counted) {
      Add(&task_count_, 1, &task_overflow_);
      task_evidence_ = true;
    }
    ConsumeSessionUsage(r, std::max<int64_t>(total_tokens_ - before, 0));
    for (const SettingsOverviewCapabilityRecord& e : t.capability_events) ConsumeCapability(e, &invalid);
  } else {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
  }
  if (invalid) {
    reasons_.insert("invalid_record");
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
    reasons_.insert("recovery_profile_unknown");
    return;
  }
  updated_at_ = std::max(updated_at_, meta.created_at);
  if (!seen_recoveries_.insert(meta.recovery_hash).second) return;
  Add(&recovery_count_, 1, &recovery_overflow_);
}

void SettingsOverviewAggregation::ConsumeRetention(const SettingsOverviewTelemetryRecord& t, bool* invalid) {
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
    reasons_.insert("numeric_overflow");
    run_history_.MarkUnbounded();
  }
  if (!caps_ok) {
    reasons_.insert("numeric_overflow");
    cap_history_.MarkUnbounded();
  }
  const SettingsOverviewProfileCounts& dr = ret.dropped_runs;
  const SettingsOverviewProfileCounts& dc = ret.dropped_capability_events;
  const bool dropped = dr.standard > 0 || dr.student > 0 || dr.unknown > 0 || dc.standard > 0 ||
                       dc.student > 0 || dc.unknown > 0;
  int64_t oldest = 0;
  const auto lower = [&oldest](int64_t v) {
    if (v > 0 && (oldest == 0 || v < oldest)) oldest = v;
  };
  for (const SettingsOverviewRunRecord& run : t.runs) lower(run.completed_at);
  for (const SettingsOverviewCapabilityRecord& e : t.capability_events) lower(e.used_at);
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
    reasons_.insert("names_dropped");
  }
  if (ret.correlations_dropped > 0) {
    correlations_dropped_ = true;
    reasons_.insert("correlations_dropped");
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
      reasons_.insert("numeric_overflow");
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
      (run.outcome != "completed" && run.outcome != "cancelled" && run.outcome != "failed")) {
    *invalid = true;
    return false;
  }
  if (!InRange(run.completed_at)) return false;
  const Include inc = IncludeProfile(run.profile);
  if (inc == Include::kInvalid) *invalid = true;
  if (inc != Include::kCount) return false;
  updated_at_ = std::max(updated_at_, run.completed_at);

  const SettingsOverviewDate day = LocalDate(run.completed_at);
  const int day_number = DayNumber(day);
  if (day_number != last_active_day_ && !active_days_.contains(day_number)) {
    if (!range_start_ && active_days_.size() >= kSettingsOverviewMaxActiveDates) {
      active_dates_limited_ = true;
      reasons_.insert("key_limit");
    } else {
      active_days_.insert(day_number);
      last_active_day_ = day_number;
    }
  } else {
    last_active_day_ = day_number;
  }
  const int start = DayNumber(SettingsOverviewBucketStart(day, request_.granularity));
  earliest_bucket_ = earliest_bucket_ ? std::min(*earliest_bucket_, start) : start;
  Bucket* bucket = nullptr;
  if (!range_start_ && start < DayNumber(bucket_floor_)) {
    reasons_.insert("bucket_limit");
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
    reasons_.insert("usage_unknown");
  }

  if (run.duration_present) {
    duration_evidence_ = true;
    longest_task_ms_ = std::max(longest_task_ms_, run.duration_ms);
  } else {
    duration_unknown_ = true;
  }
  if (bucket) AddBucketCost(*bucket, run);

  if (!run.model.empty()) {
    if (!SettingsOverviewValidAggregateName(run.model)) {
      *invalid = true;
    } else {
      const SettingsOverviewRankAccumulator::Added added = models_.Add(run.model, false, false);
      if (added.limit_reached) reasons_.insert("key_limit");
      if (added.overflow) reasons_.insert("numeric_overflow");
      if (!added.evicted.empty()) RemapBucketModel(added.evicted);
      if (bucket && !bucket->model_overflow) {
        int64_t& slot = bucket->models[added.key];
        if (!SettingsOverviewCheckedAddInt64(slot, 1, &slot)) Overflowed(&bucket->model_overflow);
      }
    }
  }
  return true;
}

void SettingsOverviewAggregation::AddBucketCost(Bucket& b, const SettingsOverviewRunRecord& run) {
  if (AggregateIsTrue(run.mixed_currency)) {
    b.mixed_currency = true;
    reasons_.insert("mixed_currency");
    return;
  }
  if (!AggregateIsTrue(run.pricing_known) || !run.mixed_currency.has_value() || run.currency.empty()) {
    b.pricing_unknown = true;
    pricing_incomplete_ = true;
    return;
  }
  if (!b.currency.empty() && b.currency != run.currency) {
    b.mixed_currency = true;
    reasons_.insert("mixed_currency");
    return;
  }
  b.currency = run.currency;
  if (b.cost_overflow || !b.cost.Add(run.cost)) {
    Overflowed(&b.cost_overflow);
    return;
  }
  if (!b.cost.Finite()) {  // never negative: only non-negative terms are added
    Overflowed(&b.cost_overflow);
    b.cost = SettingsOverviewExactSum();
  }
}

void SettingsOverviewAggregation::RemapBucketModel(const std::string& evicted) {
  for (auto& [start, b] : buckets_) {
    const auto it = b.models.find(evicted);
    if (it == b.models.end()) continue;
    const int64_t n = it->second;
    b.models.erase(it);
    if (b.model_overflow) continue;
    int64_t& other = b.models["other"];
    if (!SettingsOverviewCheckedAddInt64(other, n, &other)) Overflowed(&b.model_overflow);
  }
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
  SettingsOverviewRankAccumulator* rank = e.kind == "tool"    ? &tools_
                                          : e.kind == "skill" ? &skills_
                                          : e.kind == "mcp"   ? &mcp_
                                                              : nullptr;
  if (rank == nullptr || !SettingsOverviewValidAggregateName(e.name)) {
    *invalid = true;
    return;
  }
  updated_at_ = std::max(updated_at_, e.used_at);
  const bool known = AggregateIsTrue(e.result_known);
  const SettingsOverviewRankAccumulator::Added added = rank->Add(e.name, known, e.failed);
  if (added.limit_reached) reasons_.insert("key_limit");
  if (added.overflow) reasons_.insert("numeric_overflow");
  if (rank == &tools_ && known) {
    Add(&tool_known_results_, 1, &tool_health_overflow_);
    if (e.failed) Add(&tool_failures_, 1, &tool_health_overflow_);
  }
}

}  // namespace kestrune::desktop::overview
