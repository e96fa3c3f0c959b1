// The pieces of the aggregation that stand alone: civil dates and periods, checked
// sums, the name rule and the ranking of names.
#include <algorithm>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "desktop/overview/aggregate.h"

namespace kestrune::desktop::overview {

using std::chrono::days;
using std::chrono::sys_days;

SettingsOverviewDate SettingsOverviewCivilDateFromTime(const Time& t, const LocalZone& zone) {
  return zone.Date(t);
}

SettingsOverviewDate SettingsOverviewCivilDateFromMillis(int64_t ms, const LocalZone& zone) {
  return zone.Date(Time::UnixMilli(ms));
}

SettingsOverviewDate SettingsOverviewAddDays(SettingsOverviewDate d, int64_t n) {
  const Time noon = Time::Date(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                               static_cast<int>(static_cast<unsigned>(d.day())), 12, 0, 0, 0);
  const Time moved = noon.Add(std::chrono::hours(24) * n);
  return SettingsOverviewDate(std::chrono::floor<days>(moved.SysTime()));
}

SettingsOverviewDate SettingsOverviewBucketStart(SettingsOverviewDate d, std::string_view granularity) {
  if (granularity == "week") {
    const unsigned w = std::chrono::weekday(sys_days(d)).c_encoding();  // Sunday 0
    return SettingsOverviewAddDays(d, -static_cast<int64_t>((w + 6) % 7));
  }
  if (granularity == "month") return d.year() / d.month() / std::chrono::day(1);
  return d;
}

SettingsOverviewDate SettingsOverviewAddBuckets(SettingsOverviewDate d, std::string_view granularity,
                                                int64_t n) {
  if (granularity == "week") return SettingsOverviewAddDays(d, 7 * n);
  if (granularity == "month") {
    const std::chrono::year_month ym = (d.year() / d.month()) + std::chrono::months(n);
    return ym / std::chrono::day(1);
  }
  return SettingsOverviewAddDays(d, n);
}

std::string SettingsOverviewBucketKey(SettingsOverviewDate d, std::string_view granularity) {
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month());
  if (granularity == "month") return Sprintf("%04d-%02d", y, static_cast<int>(m));
  return Sprintf("%04d-%02d-%02d", y, static_cast<int>(m), static_cast<int>(static_cast<unsigned>(d.day())));
}

bool SettingsOverviewCheckedAddInt64(int64_t a, int64_t b, int64_t* out) {
  if (a < 0 || b < 0 || a > std::numeric_limits<int64_t>::max() - b) return false;
  *out = a + b;
  return true;
}

bool SettingsOverviewValidAggregateName(std::string_view name) {
  return !name.empty() && name.size() <= 96 && strings::ValidUTF8(name);
}

SettingsOverviewRankAccumulator::Added SettingsOverviewRankAccumulator::Add(const std::string& name,
                                                                            bool result_known, bool failed) {
  Added out;
  auto it = entries_.find(name);
  const bool found = it != entries_.end();
  if (found) {
    out.key = name;
  } else if (key_limited_) {
    out.key = "other";
  } else if (entries_.size() >= kSettingsOverviewMaxRankNames) {
    key_limited_ = true;
    out.limit_reached = true;
    if (!entries_.contains("other")) {
      // The fewest uses, and of those the greatest name, make room for "other".
      auto victim = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second.count < victim->second.count ||
            (e->second.count == victim->second.count && e->first > victim->first)) {
          victim = e;
        }
      }
      out.evicted = victim->first;
      const Stats moved = victim->second;
      entries_.erase(victim);
      entries_["other"] = moved;
    }
    out.key = "other";
  } else {
    out.key = name;
  }
  if (!found) it = entries_.try_emplace(out.key).first;  // a rehash above may have moved it
  Stats& s = it->second;
  const auto bump = [&s](int64_t* v) {
    if (!SettingsOverviewCheckedAddInt64(*v, 1, v)) s.overflow = true;
  };
  bump(&s.count);
  if (result_known) {
    bump(&s.known_results);
    if (failed) bump(&s.failures);
  }
  out.overflow = s.overflow;
  return out;
}

std::vector<SettingsRankView> SettingsOverviewRankAccumulator::Finish(bool failures_applicable,
                                                                      bool history_unknown,
                                                                      bool result_unknown) const {
  std::vector<SettingsRankView> out;
  for (const auto& [name, s] : entries_) {
    if (s.overflow) continue;
    SettingsRankView v;
    v.kind = kind_;
    v.name = name;
    v.count = s.count;
    std::string_view reason;
    if (!failures_applicable) {
      reason = kValueReasonNotApplicable;
    } else if (history_unknown) {
      reason = kValueReasonHistoryTruncated;
    } else if (result_unknown || s.known_results == 0) {
      reason = kValueReasonResultUnknown;
    }
    if (!reason.empty()) {
      v.failures = SettingsNullableInt64View::Unknown(reason);
      v.success_rate = SettingsNullableFloat64View::Unknown(reason);
    } else {
      v.failures = SettingsNullableInt64View::Known(s.failures);
      v.success_rate = SettingsNullableFloat64View::Known(static_cast<double>(s.known_results - s.failures) /
                                                          static_cast<double>(s.known_results));
    }
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const SettingsRankView& a, const SettingsRankView& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  if (out.size() > kSettingsOverviewRankShown) out.resize(kSettingsOverviewRankShown);
  return out;
}

}  // namespace kestrune::desktop::overview
