/*
 * Checks when a scheduled prompt falls due, from the whole decision down to the small parsers
 * beneath it, by comparing tables of inputs with expected results. Civil times become moments
 * through the process-wide TZ setting, go into a task as milliseconds, and reach TaskDueAt or
 * PreviousScheduleAt together with an explicit "now", so no case reads the real clock. The fixture
 * sets the zone before a test body starts. Tables holding local times must therefore be built
 * inside the bodies: a static table would be computed in the machine's own zone.
 */
#include "desktop/scheduled_prompts/scheduled_prompt_timetable.h"

#include <gtest/gtest.h>

#include <ctime>

#include "base/env.h"

namespace kestrune::desktop::scheduled_prompts {
namespace {

using namespace std::chrono_literals;

// The local moment of a civil date and time in the zone in force.
Time CivilLocal(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so June 2026 is stored as 126 and 5.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // A day past the month's end is allowed, because mktime carries it over: 37 March becomes 6
  // April. The biweekly test relies on this.
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether daylight saving applies on that date. With 0, 10:00 on a June
  // day in Berlin would be taken as standard time and come out as 11:00 on the wall clock.
  tm.tm_isdst = -1;
  return Time::Unix(static_cast<int64_t>(std::mktime(&tm)));
}
int64_t MilliOf(const Time& t) {
  return t.UnixMilli();
}

// Every case holds in a zone with daylight saving and in one without.
class Timetable : public ::testing::TestWithParam<const char*> {
 protected:
  // The C library keeps its own copy of the zone, and localtime_r need not look at TZ again, so
  // tzset must follow the change of the variable.
  Timetable() : tz_("TZ", std::string(GetParam())) { tzset(); }
  // Destroyed after tz_ has put TZ back.
  struct ZoneReset {
    // Members are destroyed in reverse order of declaration, so reset_ has to stay declared above
    // tz_. Swapped, this tzset would load the test's zone once more and leave it in force for
    // later tests.
    ~ZoneReset() { tzset(); }
  } reset_;
  ScopedEnv tz_;
};

// The zones get short names because a test name may not contain the slash of "Europe/Berlin". The
// parameter is a const char*, so one side is made a std::string to compare text and not pointers.
INSTANTIATE_TEST_SUITE_P(Zones, Timetable, ::testing::Values("Europe/Berlin", "UTC"), [](const auto& info) {
  return std::string(info.param == std::string("UTC") ? "UTC" : "Berlin");
});

// One row of the decision table. The window texts come last and default to empty, so rows without
// a time window can leave them out.
struct DueCase {
  const char* name = "";
  std::string interval{};
  Time created{}, last{}, now{};
  bool due;
  std::string window_start = "", window_end = "";
};

TEST_P(Timetable, DueDecisions) {
  // The epoch stands for "never" in the rows, as 0 does in the task's last_run_at and created_at.
  const Time zero = Time::UnixMilli(0);
  const Time created = CivilLocal(2026, 6, 10, 10, 0);
  // Both dates are Mondays. mon is midnight and no clock change falls on that day, so mon.Add(10h)
  // is 10:00 on the wall clock. mon_prev lies exactly on its 10:00 slot, which shows that a run at
  // the slot's own moment serves it.
  const Time mon_prev = CivilLocal(2026, 3, 2, 10, 0), mon = CivilLocal(2026, 3, 9, 0, 0);
  // A schedule is due once its latest slot is later than both the last run and the creation:
  // created at 10:00, a daily 09:00 task waits for the next morning. An unreadable schedule falls
  // back to the interval before the bar. A time window includes its start and excludes its end, so
  // at 06:00 the window 22:00 to 06:00 is closed although 40 minutes have passed since 05:20. A
  // start later than the end wraps over midnight.
  const std::vector<DueCase> cases = {
      {"a slot before creation waits", "24h|daily@09:00", created, zero, CivilLocal(2026, 6, 10, 10, 0, 30),
       false},
      {"the first slot after creation", "24h|daily@09:00", created, zero, CivilLocal(2026, 6, 11, 9, 0),
       true},
      {"just before it", "24h|daily@09:00", created, zero, CivilLocal(2026, 6, 11, 8, 59, 59), false},
      {"never run, never created: at once", "24h|daily@09:00", zero, zero, CivilLocal(2026, 6, 10, 10, 0, 30),
       true},
      {"yesterday's slot counts too", "24h|daily@09:00", zero, zero, CivilLocal(2026, 6, 10, 8, 0), true},
      {"a missed slot after sleep", "24h|daily@09:00", zero, CivilLocal(2026, 6, 9, 9, 0, 20),
       CivilLocal(2026, 6, 10, 15, 0), true},
      {"served once", "24h|daily@09:00", zero, CivilLocal(2026, 6, 10, 15, 0), CivilLocal(2026, 6, 11, 8, 59),
       false},
      {"the next slot", "24h|daily@09:00", zero, CivilLocal(2026, 6, 10, 15, 0),
       CivilLocal(2026, 6, 11, 9, 0), true},
      {"weekly: last Monday was served", "168h|weekly:mon@10:00", zero, mon_prev, mon.Add(9h), false},
      {"weekly: this Monday's slot", "168h|weekly:mon@10:00", zero, mon_prev, mon.Add(10h), true},
      {"weekly: repeats and junk", "168h|weekly:mon,MON,xyz@10:00", zero, mon_prev, mon.Add(10h), true},
      {"a schedule ignores its interval", "30m|weekly:mon@10:00", zero, mon_prev.Add(10s), mon.Add(8h),
       false},
      {"and runs at its slot", "30m|weekly:mon@10:00", zero, mon_prev.Add(10s), mon.Add(10h), true},
      {"the missed 30 April slot", "720h|monthly:31@08:00", zero, CivilLocal(2026, 3, 31, 8, 0, 20),
       CivilLocal(2026, 5, 31, 7, 0), true},
      {"served 30 April", "720h|monthly:31@08:00", zero, CivilLocal(2026, 4, 30, 8, 0, 20),
       CivilLocal(2026, 5, 31, 7, 0), false},
      {"no valid schedule: every 24 hours", "24h|daily@", zero, CivilLocal(2026, 6, 9, 12, 0),
       CivilLocal(2026, 6, 10, 11, 59), false},
      {"no valid schedule: after 24 hours", "24h|daily@", zero, CivilLocal(2026, 6, 9, 12, 0),
       CivilLocal(2026, 6, 10, 12, 0), true},
      {"clock 25:00 is no schedule", "24h|daily@25:00", zero, CivilLocal(2026, 6, 9, 12, 0),
       CivilLocal(2026, 6, 10, 12, 0), true},
      {"zero interval", "0", zero, zero, created, false},
      {"negative interval", "-5m", zero, zero, created, false},
      {"days are no unit", "2d", zero, zero, created, false},
      {"empty", "", zero, zero, created, false},
      {"window across midnight, late", "30m", zero, CivilLocal(2026, 6, 10, 22, 40),
       CivilLocal(2026, 6, 10, 23, 15), true, "22:00", "06:00"},
      {"window across midnight, early", "30m", zero, CivilLocal(2026, 6, 10, 5, 20),
       CivilLocal(2026, 6, 10, 5, 59), true, "22:00", "06:00"},
      {"window closed at its end", "30m", zero, CivilLocal(2026, 6, 10, 5, 20), CivilLocal(2026, 6, 10, 6, 0),
       false, "22:00", "06:00"},
      {"window closed at noon", "30m", zero, CivilLocal(2026, 6, 10, 11, 20), CivilLocal(2026, 6, 10, 12, 0),
       false, "22:00", "06:00"},
      {"interval not yet passed in the window", "30m", zero, CivilLocal(2026, 6, 10, 23, 0),
       CivilLocal(2026, 6, 10, 23, 15), false, "22:00", "06:00"},
      {"equal ends: the whole day", "30m", zero, zero, CivilLocal(2026, 6, 10, 3, 0), true, "09:00", "09:00"},
      {"equal ends at noon", "30m", zero, zero, CivilLocal(2026, 6, 10, 15, 0), true, "09:00", "09:00"},
      {"an invalid start and no end", "30m", zero, zero, CivilLocal(2026, 6, 10, 3, 0), true, "25:00", ""},
      {"created counts as the reference", "45", CivilLocal(2026, 6, 10, 10, 0), zero,
       CivilLocal(2026, 6, 10, 10, 44), false},
      {"bare minutes", "45", CivilLocal(2026, 6, 10, 10, 0), zero, CivilLocal(2026, 6, 10, 10, 45), true},
  };
  for (const DueCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledPromptTask task{.interval = c.interval,
                       .last_run_at = c.last.Equal(zero) ? 0 : MilliOf(c.last),
                       .created_at = c.created.Equal(zero) ? 0 : MilliOf(c.created),
                       .time_window_start = c.window_start,
                       .time_window_end = c.window_end};
    EXPECT_EQ(TaskDueAt(c.now, task), c.due);
  }
}

// Looks at the slot alone: these tasks carry no creation or last run, so what is compared is the
// latest slot at or before "now", or none where the schedule text is not understood.
TEST_P(Timetable, LatestScheduledMoments) {
  struct Case {
    std::string interval{};
    Time now{};
    std::optional<Time> want{};
  };
  // Out-of-range dates are pulled into range instead of refused: day 31 means 30 April, 29
  // February means the 28th in 2026, month 13 means December, and day 0, a word or an overflowing
  // number means the 1st. A missing clock means 09:00. The kind is matched exactly, so a capital
  // letter or a trailing space gives no schedule, and neither does a weekly one without days.
  const std::vector<Case> cases = {
      {"720h|monthly:31@08:00", CivilLocal(2026, 4, 30, 9, 0), CivilLocal(2026, 4, 30, 8, 0)},
      {"720h|monthly:31@08:00", CivilLocal(2026, 5, 31, 7, 0), CivilLocal(2026, 4, 30, 8, 0)},
      {"720h|monthly:31@08:00", CivilLocal(2026, 1, 15, 7, 0), CivilLocal(2025, 12, 31, 8, 0)},
      {"720h|monthly:0@08:00", CivilLocal(2026, 5, 10, 12, 0), CivilLocal(2026, 5, 1, 8, 0)},
      {"720h|monthly:x@08:00", CivilLocal(2026, 5, 10, 12, 0), CivilLocal(2026, 5, 1, 8, 0)},
      {"720h|monthly:99999999999999999999@08:00", CivilLocal(2026, 5, 10, 12, 0),
       CivilLocal(2026, 5, 1, 8, 0)},
      {"8760h|yearly:2-29@09:00", CivilLocal(2026, 3, 1, 0, 0), CivilLocal(2026, 2, 28, 9, 0)},
      {"8760h|yearly:2-29@09:00", CivilLocal(2028, 3, 1, 0, 0), CivilLocal(2028, 2, 29, 9, 0)},
      {"8760h|yearly:13-5", CivilLocal(2026, 12, 6, 0, 0), CivilLocal(2026, 12, 5, 9, 0)},
      {"8760h|yearly:0-5", CivilLocal(2026, 1, 6, 0, 0), CivilLocal(2026, 1, 5, 9, 0)},
      {"8760h|yearly:0-5", CivilLocal(2026, 1, 4, 0, 0), CivilLocal(2025, 1, 5, 9, 0)},
      {"24h|daily", CivilLocal(2026, 6, 10, 8, 0), CivilLocal(2026, 6, 9, 9, 0)},
      {"24h|Daily@09:00", CivilLocal(2026, 6, 10, 8, 0), std::nullopt},
      {"24h|daily @09:00", CivilLocal(2026, 6, 10, 8, 0), std::nullopt},
      {"168h|weekly@10:00", CivilLocal(2026, 6, 10, 8, 0), std::nullopt},
      {"24h|hourly@10:00", CivilLocal(2026, 6, 10, 8, 0), std::nullopt},
      {"24h|  ", CivilLocal(2026, 6, 10, 8, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    auto got = PreviousScheduleAt(c.now, ScheduledPromptTask{.interval = c.interval});
    // Must be an ASSERT: the lines below dereference c.want whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(got->Equal(*c.want)) << got->UnixMilli() << " != " << c.want->UnixMilli();
    }
  }
  auto weekly = ParseSchedule("168h|weekly:mon,MON,xyz@10:00");
  ASSERT_TRUE(weekly.has_value());
  // Days are matched without regard to case, unknown ones are dropped and repeats are kept, so the
  // list is not a set.
  EXPECT_EQ(weekly->weekdays, (std::vector<int>{1, 1}));
}

// Every second week counts from the week of creation, in elapsed time: across the spring
// clock change the span between two week starts is an hour short of whole weeks and
// counts one week less, so in a zone with daylight saving the parity shifts there; the
// autumn change makes the span an hour longer and leaves it.
TEST_P(Timetable, BiweeklyParityCountsElapsedWeeks) {
  const bool saving = std::string(GetParam()) != "UTC";
  struct Span {
    const char* name = "";
    Time created{};     // a Wednesday
    Time monday{};      // the Monday of that week
    bool shifts_here;   // in a zone with daylight saving, the next Monday is even
  };
  // In Berlin the clocks change on 29 March and 25 October 2026, the Sundays before the next
  // Mondays. From 23 to 30 March is 167 hours, which is 0 whole weeks of 168; from 19 to 26
  // October is 169 hours, which is still 1.
  for (const Span& s : {Span{"no change", CivilLocal(2026, 1, 7, 12, 0), CivilLocal(2026, 1, 5, 0, 0), false},
                        Span{"spring forward", CivilLocal(2026, 3, 25, 12, 0), CivilLocal(2026, 3, 23, 0, 0),
                             true},
                        Span{"fall back", CivilLocal(2026, 10, 21, 12, 0), CivilLocal(2026, 10, 19, 0, 0),
                             false}}) {
    SCOPED_TRACE(s.name);
    const bool shifted = saving && s.shifts_here;
    ScheduledPromptTask task{.interval = "336h|biweekly:mon@09:00", .created_at = MilliOf(s.created)};
    // Counts calendar days from the Monday, not multiples of 24 hours. Adding 168 hours to
    // midnight on 23 March would give 01:00 on 30 March in Berlin, and the expected slots would be
    // an hour off.
    auto day = [&](int n, int hour) {
      std::time_t t = static_cast<std::time_t>(s.monday.Unix());
      std::tm tm{};
      localtime_r(&t, &tm);
      return CivilLocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + n, hour, 0);
    };
    EXPECT_EQ(WeeksBetween(WeekStart(s.created), WeekStart(day(7, 9))), shifted ? 0 : 1);
    EXPECT_EQ(WeeksBetween(WeekStart(s.created), WeekStart(day(14, 9))), shifted ? 1 : 2);
    EXPECT_TRUE(WeekStart(day(6, 23)).Equal(day(0, 0))) << "a Sunday belongs to the week before";
    // The creation week's slot precedes creation, so the first run is the next even Monday.
    const int first = shifted ? 7 : 14;
    // Unshifted, this Monday is in odd week 1, so the latest slot is still the one at 09:00 in the
    // creation week. PreviousScheduleAt returns that slot although it precedes the creation on
    // Wednesday; it is TaskDueAt that turns it down.
    EXPECT_EQ(TaskDueAt(day(7, 10), task), shifted);
    auto latest = PreviousScheduleAt(day(7, 10), task);
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(latest->Equal(day(shifted ? 7 : 0, 9)));
    EXPECT_TRUE(TaskDueAt(day(first, 9), task));
    // Once it ran, not again that week or the next; two weeks later again.
    task.last_run_at = MilliOf(day(first, 9).Add(5s));
    EXPECT_FALSE(TaskDueAt(day(first + 7, 10), task));
    // Shifted, this is day 21, 503 hours after the first Monday and so week 2; unshifted it is day
    // 28, week 4. Both are even.
    EXPECT_TRUE(TaskDueAt(day(first + 14, 9), task));
  }
}

TEST_P(Timetable, ParsingTheTexts) {
  struct Interval {
    std::string text{};
    std::optional<std::chrono::nanoseconds> want{};  // none: an error
  };
  // A bare number is minutes, fractions included, so "1.5" is 90 seconds. Text from the bar on is
  // ignored. Empty text is a zero interval and no error, while a space or an unknown unit is one.
  for (const Interval& c : std::vector<Interval>{{"1h30m", 90min},
                                                 {"90s", 90s},
                                                 {"1.5h", 90min},
                                                 {"30", 30min},
                                                 {"1.5", 90s},
                                                 {"1500µs", 1500us},
                                                 {"1500us", 1500us},
                                                 {"", 0ns},
                                                 {"45|daily@09:00", 45min},
                                                 {" 30", std::nullopt},
                                                 {"30 m", std::nullopt},
                                                 {"2d", std::nullopt},
                                                 {"µs", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    auto got = ParseInterval(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  struct Clock {
    std::string text{};
    int hour = -1, minute = -1;  // -1: invalid
  };
  // Single digits and spaces around the colon are accepted; signs, a third field and hour 24 are
  // not. Rows that give only the text keep hour at -1 and so expect a refusal.
  for (const Clock& c : std::vector<Clock>{{"9:5", 9, 5},
                                           {"07 : 30", 7, 30},
                                           {"00:00", 0, 0},
                                           {"23:59", 23, 59},
                                           {"24:00"},
                                           {"9"},
                                           {"09:00:00"},
                                           {"-1:00"},
                                           {"+9:00"},
                                           {"99999999999999999999:00"},
                                           {""}}) {
    SCOPED_TRACE(c.text);
    auto got = ParseClock(c.text);
    ASSERT_EQ(got.has_value(), c.hour >= 0);
    if (got) {
      EXPECT_EQ(std::pair(got->hour, got->minute), std::pair(c.hour, c.minute));
    }
  }
  // The second argument is the fallback for text that is negative or too large. Zero is returned
  // as it is, despite the function's name.
  EXPECT_EQ(ParsePositiveInt(" 09 ", 1), 9);
  EXPECT_EQ(ParsePositiveInt("0", 1), 0);
  EXPECT_EQ(ParsePositiveInt("-3", 1), 1);
  // The largest 64-bit signed value still parses; one more overflows and gives the fallback.
  EXPECT_EQ(ParsePositiveInt("9223372036854775807", 1), 9223372036854775807);
  EXPECT_EQ(ParsePositiveInt("9223372036854775808", 1), 1);
  EXPECT_EQ(ParseWeekday(" Sat "), 6);
  // Only the short form of a day is known, so the full name is refused, not cut to three letters.
  EXPECT_EQ(ParseWeekday("monday"), std::nullopt);
  EXPECT_EQ(DaysInMonth(2028, 2), 29);
  EXPECT_EQ(DaysInMonth(2026, 2), 28);
}

}  // namespace
}  // namespace kestrune::desktop::scheduled_prompts
