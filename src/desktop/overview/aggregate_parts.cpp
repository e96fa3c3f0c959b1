// The pieces of the aggregation that stand alone: civil dates and periods and the
// name rule. The ranking of names and the set of digests live in the files named
// after them.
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

// The move is made in whole 24-hour steps from noon UTC, then floored to its day, so no zone's
// clock change can shift the result. 2024-03-01 with n = -1 gives 2024-02-29.
SettingsOverviewDate SettingsOverviewAddDays(SettingsOverviewDate d, int64_t n) {
  const Time noon = Time::Date(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                               static_cast<int>(static_cast<unsigned>(d.day())), 12, 0, 0, 0);
  const Time moved = noon.Add(std::chrono::hours(24) * n);
  return SettingsOverviewDate(std::chrono::floor<days>(moved.SysTime()));
}

SettingsOverviewDate SettingsOverviewBucketStart(SettingsOverviewDate d, std::string_view granularity) {
  if (granularity == "week") {
    // Weeks begin on Monday: (w + 6) % 7 maps Monday (1) to 0 and Sunday (0) to 6, so Sunday
    // 2026-06-14 goes back to 2026-06-08.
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
    // The day is dropped before the months are added, so the 31st can't land on a date that does
    // not exist. Years carry: 2026-01 with n = -1199 gives 1926-02.
    const std::chrono::year_month ym = (d.year() / d.month()) + std::chrono::months(n);
    return ym / std::chrono::day(1);
  }
  return SettingsOverviewAddDays(d, n);
}

// A week's key is simply the date passed in, so callers pass the week's first day to get one key
// per week.
std::string SettingsOverviewBucketKey(SettingsOverviewDate d, std::string_view granularity) {
  const int y = static_cast<int>(d.year());
  const unsigned m = static_cast<unsigned>(d.month());
  if (granularity == "month") return Sprintf("%04d-%02d", y, static_cast<int>(m));
  return Sprintf("%04d-%02d-%02d", y, static_cast<int>(m), static_cast<int>(static_cast<unsigned>(d.day())));
}

bool SettingsOverviewValidAggregateName(std::string_view name) {
  // The limit counts bytes, not characters, so a name in a multi-byte script reaches it sooner.
  return !name.empty() && name.size() <= 96 && strings::ValidUTF8(name);
}

}  // namespace kestrune::desktop::overview
