// Building the overview once every record was taken in: totals, periods, rankings,
// streaks and health items, each number known or unknown with its reason.
#include <algorithm>
#include <iterator>

#include "desktop/overview/aggregate.h"

namespace kestrune::desktop::overview {
namespace {

// Unknown with reason; bounded by the value only when there is evidence for it.
SettingsNullableInt64View FinishUnknown(std::string_view reason, int64_t value, bool evidence) {
  return SettingsNullableInt64View::Unknown(reason, evidence ? std::optional<int64_t>(value) : std::nullopt);
}

// By SettingsOverviewRaised.
constexpr std::string_view kFinishRaisedCodes[] = {
    "profile_unknown", "invalid_record",       "numeric_overflow", "recovery_profile_unknown",
    "names_dropped",   "correlations_dropped", "key_limit",        "bucket_limit",
    "usage_unknown",   "mixed_currency",
};
// Checks the length only. The strings must also stay in the order of the enumerator values,
// because Finish turns bit n of raised_ into entry n.
static_assert(std::size(kFinishRaisedCodes) ==
              static_cast<size_t>(SettingsOverviewRaised::kMixedCurrency) + 1);

}  // namespace

// The order of steps matters. The histories get their final state first, since totals, buckets,
// rankings and health all read it. FinishHealth needs the totals already filled in. The raised
// bits become reasons last, because building the totals can still report an overflow.
SettingsOverviewComputed SettingsOverviewAggregation::Finish(int64_t skipped,
                                                             const std::vector<std::string>& reasons) {
  finished_ = true;
  // A cost sum can have become infinite or NaN without its flag being set. It is flagged here,
  // before FinishBuckets, which would otherwise publish such a sum as a known cost.
  for (auto& entry : buckets_) {
    Bucket& b = entry.second;
    if (!b.cost_overflow && !b.cost.Finite()) Overflowed(&b.cost_overflow);
  }
  // A negative count is taken as zero.
  skipped = std::max<int64_t>(skipped, 0);
  bool limited = false;
  for (const std::string& r : reasons) {
    // Strings that are not recognised reasons are dropped and have no effect on the result.
    if (!IsSettingsOverviewReason(r)) continue;
    reasons_.insert(r);
    // These four limits count as lost records even when skipped is zero.
    if (r == "byte_limit" || r == "root_limit" || r == "entry_limit" || r == "record_limit") limited = true;
  }
  // Only skips beyond source_skipped_consumed_ matter here: with 5 skipped and 5 consumed nothing
  // changes, with 6 skipped one loss has no known place in time. Both histories then become
  // unbounded and the recovery count unknown.
  if (skipped - source_skipped_consumed_ > 0 || limited) {
    run_history_.MarkUnbounded();
    cap_history_.MarkUnbounded();
    recovery_unknown_ = true;
  }
  if (run_history_.unknown || cap_history_.unknown || recovery_unknown_) reasons_.insert("history_truncated");

  SettingsOverviewComputed out;
  FinishTotals(out);
  FinishBuckets(out);
  // Models are ranked without regard to the capability history or dropped correlations; the three
  // rankings below pass both on.
  out.models = models_.Finish(false, false, false);
  out.tools = tools_.Finish(true, cap_history_.unknown, correlations_dropped_);
  out.skills = skills_.Finish(true, cap_history_.unknown, correlations_dropped_);
  out.mcp_servers = mcp_.Finish(true, cap_history_.unknown, correlations_dropped_);
  FinishHealth(out);
  for (unsigned bit = 0; bit < std::size(kFinishRaisedCodes); ++bit) {
    if ((raised_ & (1u << bit)) != 0) reasons_.emplace(kFinishRaisedCodes[bit]);
  }
  // The result is partial exactly when at least one reason is left after normalizing.
  out.partial_reasons =
      NormalizeSettingsOverviewReasons(std::vector<std::string>(reasons_.begin(), reasons_.end()));
  out.updated_at = updated_at_;
  out.partial = !out.partial_reasons.empty();
  int64_t total_skipped = 0;
  // On overflow the sum stays at the int64 maximum instead of wrapping to a negative count.
  out.skipped_records = SettingsOverviewCheckedAddInt64(skipped, semantic_skipped_, &total_skipped)
                            ? total_skipped
                            : std::numeric_limits<int64_t>::max();
  return out;
}

// Each total takes the first cause that applies, so the order of the branches decides which reason
// is reported. Overflow comes first and carries no bound, as the sum itself is then unusable.
void SettingsOverviewAggregation::FinishTotals(SettingsOverviewComputed& out) {
  SettingsOverviewTotalsView& t = out.totals;
  if (token_overflow_) {
    t.total_tokens = SettingsNullableInt64View::Unknown(kValueReasonNumericOverflow);
  } else if (run_history_.unknown) {
    // With 1200 tokens counted and evidence present, the view is unknown but bounded by 1200;
    // without evidence it has no bound.
    t.total_tokens = FinishUnknown(kValueReasonHistoryTruncated, total_tokens_, token_evidence_);
  } else if (usage_unknown_) {
    t.total_tokens = FinishUnknown(kValueReasonUsageUnknown, total_tokens_, token_evidence_);
  } else {
    t.total_tokens = SettingsNullableInt64View::Known(total_tokens_);
  }

  int64_t cache_total = 0;
  // A rate never gets a bound: missing requests could move it either way.
  if (cache_overflow_) {
    t.cache_hit_rate = SettingsNullableFloat64View::Unknown(kValueReasonNumericOverflow);
  } else if (run_history_.unknown) {
    t.cache_hit_rate = SettingsNullableFloat64View::Unknown(kValueReasonHistoryTruncated);
  } else if (usage_unknown_) {
    t.cache_hit_rate = SettingsNullableFloat64View::Unknown(kValueReasonUsageUnknown);
  } else if (cache_requests_ < 5) {
    // Fewer than five requests are too few for a rate.
    t.cache_hit_rate = SettingsNullableFloat64View::Unknown(kValueReasonInsufficientSamples);
  } else if (!SettingsOverviewCheckedAddInt64(cache_hits_, cache_misses_, &cache_total)) {
    // The addition happens in the condition, so it runs only once the earlier causes are ruled
    // out, and it fills cache_total for the branches below.
    Overflowed(&cache_overflow_);
    t.cache_hit_rate = SettingsNullableFloat64View::Unknown(kValueReasonNumericOverflow);
  } else if (cache_total == 0) {
    // Enough requests may still have neither hits nor misses; this keeps the division below from
    // having a zero divisor. With 300 hits and 900 misses the rate is 0.25.
    t.cache_hit_rate = SettingsNullableFloat64View::Unknown(kValueReasonInsufficientSamples);
  } else {
    t.cache_hit_rate = SettingsNullableFloat64View::Known(static_cast<double>(cache_hits_) /
                                                          static_cast<double>(cache_total));
  }

  if (task_overflow_) {
    t.task_count = SettingsNullableInt64View::Unknown(kValueReasonNumericOverflow);
  } else if (run_history_.unknown) {
    t.task_count = FinishUnknown(kValueReasonHistoryTruncated, task_count_, task_evidence_);
  } else {
    t.task_count = SettingsNullableInt64View::Known(task_count_);
  }

  if (run_history_.unknown) {
    t.longest_task_ms = FinishUnknown(kValueReasonHistoryTruncated, longest_task_ms_, duration_evidence_);
  } else if (duration_unknown_) {
    t.longest_task_ms = FinishUnknown(kValueReasonDurationUnknown, longest_task_ms_, duration_evidence_);
  } else {
    t.longest_task_ms = SettingsNullableInt64View::Known(longest_task_ms_);
  }

  int64_t active = 0, current = 0, longest = 0;
  Streaks(&active, &current, &longest);
  // Hitting the limit on active dates is reported with the same reason as a truncated history. A
  // zero streak is no evidence, so it gets no bound.
  const bool streaks_unknown = run_history_.unknown || active_dates_limited_;
  const auto streak = [streaks_unknown](int64_t v) {
    return streaks_unknown ? FinishUnknown(kValueReasonHistoryTruncated, v, v > 0)
                           : SettingsNullableInt64View::Known(v);
  };
  t.active_days = streak(active);
  t.current_streak_days = streak(current);
  t.longest_streak_days = streak(longest);

  // The recovery count is given in full or not at all; what was counted so far is not offered as a
  // bound.
  if (recovery_overflow_) {
    t.recovery_count = SettingsNullableInt64View::Unknown(kValueReasonNumericOverflow);
  } else if (recovery_unknown_) {
    t.recovery_count = SettingsNullableInt64View::Unknown(kValueReasonHistoryTruncated);
  } else if (recovery_profile_unknown_) {
    t.recovery_count = SettingsNullableInt64View::Unknown(kValueReasonRecoveryProfileUnknown);
  } else {
    t.recovery_count = SettingsNullableInt64View::Known(recovery_count_);
  }
}

// With active days 10, 11, 12 and 15 and today 16, the runs are 1, 2, 3, 1, so longest is 3. Day
// 16 is inactive, so counting back starts at 15 and stops at 14: current is 1.
void SettingsOverviewAggregation::Streaks(int64_t* active, int64_t* current, int64_t* longest) const {
  *active = static_cast<int64_t>(active_days_.size());
  *current = *longest = 0;
  if (active_days_.empty()) return;
  int64_t run = 0;
  int previous = 0;
  for (const int d : active_days_) {  // ascending
    run = (run > 0 && d == previous + 1) ? run + 1 : 1;
    previous = d;
    *longest = std::max(*longest, run);
  }
  int day = DayNumber(today_);
  // A day without activity so far does not break the streak; it may end yesterday. If yesterday is
  // inactive too, current stays 0.
  if (!active_days_.contains(day)) --day;
  while (active_days_.contains(day)) {
    ++*current;
    --day;
  }
}

void SettingsOverviewAggregation::FinishBuckets(SettingsOverviewComputed& out) {
  SettingsOverviewDate first;
  // A requested range starts at the beginning of the bucket holding its first day. Without a
  // range, the series starts at the earliest bucket seen, but not before bucket_floor_, and stays
  // empty if there is none.
  if (range_start_) {
    first = SettingsOverviewBucketStart(*range_start_, request_.granularity);
  } else if (!earliest_bucket_) {
    return;
  } else {
    first = SettingsOverviewDate(std::chrono::sys_days(std::chrono::days(*earliest_bucket_)));
    if (DayNumber(first) < DayNumber(bucket_floor_)) first = bucket_floor_;
  }
  // Stands in for periods without an entry, so the series has no gaps.
  const Bucket empty;
  const int last = DayNumber(current_bucket_);
  SettingsOverviewDate at = first;
  for (int64_t n = 0; n < kSettingsOverviewMaxBuckets && DayNumber(at) <= last; ++n) {
    const SettingsOverviewDate next = SettingsOverviewAddBuckets(at, request_.granularity, 1);
    SettingsActivityBucketView v;
    v.key = SettingsOverviewBucketKey(at, request_.granularity);
    v.start_at = MidnightAt(at);
    v.end_at = MidnightAt(next);
    const auto found = buckets_.find(DayNumber(at));
    const Bucket& b = found == buckets_.end() ? empty : found->second;
    // The first bucket can begin before the range does, and only the part inside the range counts.
    // For a range from 100 and a bucket from 50 to 200, f is 100: a history unknown until 80
    // leaves the bucket intact, one unknown until 100 truncates it. An unbounded gap truncates
    // every bucket.
    const int64_t f = std::max(range_start_at_, v.start_at);
    const bool truncated =
        run_history_.unknown && (run_history_.unbounded || (f < v.end_at && run_history_.until >= f));

    if (b.token_overflow) {
      v.total_tokens = SettingsNullableInt64View::Unknown(kValueReasonNumericOverflow);
    } else if (truncated) {
      v.total_tokens = FinishUnknown(kValueReasonHistoryTruncated, b.total_tokens, b.token_evidence);
    } else if (b.usage_unknown) {
      v.total_tokens = FinishUnknown(kValueReasonUsageUnknown, b.total_tokens, b.token_evidence);
    } else {
      v.total_tokens = SettingsNullableInt64View::Known(b.total_tokens);
    }
    if (b.task_overflow) {
      v.task_count = SettingsNullableInt64View::Unknown(kValueReasonNumericOverflow);
    } else if (truncated) {
      v.task_count = FinishUnknown(kValueReasonHistoryTruncated, b.task_count, b.has_runs);
    } else {
      v.task_count = SettingsNullableInt64View::Known(b.task_count);
    }
    // The top model stays empty when the counts can't be relied on, since missing runs could
    // change the winner.
    if (!truncated && !b.model_overflow) {
      int64_t best = 0;
      for (uint32_t slot = 0; slot < b.models.size(); ++slot) {  // of equal counts, the smallest name
        const int64_t count = b.models[slot];
        const std::string& name = models_.SlotName(slot);
        // Requiring count above zero in a tie keeps unused slots from being named in a bucket
        // without model counts.
        if (count > best || (count == best && count > 0 && name < v.model)) {
          best = count;
          v.model = name;
        }
      }
    }
    if (b.cost_overflow) {
      v.cost = SettingsNullableFloat64View::Unknown(kValueReasonNumericOverflow);
    } else if (truncated) {
      v.cost = SettingsNullableFloat64View::Unknown(kValueReasonHistoryTruncated);
    } else if (b.mixed_currency) {
      v.cost = SettingsNullableFloat64View::Unknown(kValueReasonMixedCurrency);
    } else if (b.pricing_unknown) {
      // The currency is set only together with a known cost. A bucket without runs can show zero
      // tokens as known, yet its cost is not applicable rather than zero.
      v.cost = SettingsNullableFloat64View::Unknown(kValueReasonPricingUnknown);
    } else if (b.has_runs) {
      v.cost = SettingsNullableFloat64View::Known(b.cost.ToDouble());
      v.currency = b.currency;
    } else {
      v.cost = SettingsNullableFloat64View::Unknown(kValueReasonNotApplicable);
    }
    out.buckets.push_back(std::move(v));
    at = next;
  }
}

void SettingsOverviewAggregation::FinishHealth(SettingsOverviewComputed& out) const {
  std::vector<std::string_view> codes;
  const SettingsOverviewTotalsView& t = out.totals;
  // Asks for 20 requests where the rate itself needs five, so a rate of 0.1 over 10 requests is
  // shown but not flagged.
  if (t.cache_hit_rate.value && cache_requests_ >= 20 && *t.cache_hit_rate.value < 0.15)
    codes.push_back("cache_hit_low");
  if (run_history_.unknown || cap_history_.unknown || recovery_unknown_) codes.push_back("history_truncated");
  if (pricing_incomplete_) codes.push_back("pricing_incomplete");
  if (t.recovery_count.value && *t.recovery_count.value > 0) codes.push_back("recovery_detected");
  // Any gap in the tool data suppresses this code. The minimum of 10 known results also rules out
  // division by zero: 3 failures in 12 give 0.25 and are flagged, 2 in 10 are not.
  if (!cap_history_.unknown && !names_dropped_ && !correlations_dropped_ && !tool_health_overflow_ &&
      tool_known_results_ >= 10 &&
      static_cast<double>(tool_failures_) / static_cast<double>(tool_known_results_) >= 0.25) {
    codes.push_back("tool_failure_rate_high");
  }
  if (usage_unknown_) codes.push_back("usage_incomplete");
  // Sorting makes the order of items independent of the order of the checks above.
  std::sort(codes.begin(), codes.end());
  for (std::string_view code : codes) {
    // A code for which no item is returned is left out.
    if (std::optional<SettingsHealthItemView> item = SettingsHealthItem(code)) out.health.push_back(*item);
  }
}

}  // namespace kestrune::desktop::overview
