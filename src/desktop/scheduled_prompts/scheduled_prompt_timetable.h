// When a scheduled prompt is due. A task is timed either by a calendar schedule
// written after a bar ("24h|weekly:mon,wed@18:30": daily, weekly, every second week,
// monthly, yearly, at a clock time) or, when it has no valid schedule, by a plain
// interval since its last run, optionally inside a daily time window. Whatever was
// missed while the machine slept or the program was closed is served once: only the
// latest missed slot counts, and a run recorded after it serves it.
//
// Pure functions over the task's timing fields; every calendar step (today, weekdays,
// month lengths, the minute of the day) is taken in the process's local time zone
// through the C library, so a change of TZ needs tzset() before it shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/scheduled_prompts/scheduled_prompt_task.h"

namespace kestrune::desktop::scheduled_prompts {

struct Schedule {
  enum class Kind { kDaily, kWeekly, kBiweekly, kMonthly, kYearly };
  Kind kind = Kind::kDaily;
  std::vector<int> weekdays{};  // 0 Sunday .. 6 Saturday, as written, duplicates kept
  int month = 0;                // 1..12, yearly only
  int64_t day = 0;              // as written; clamped into the month when a date is built
  int hour = 0, minute = 0;
};

bool TaskDueAt(const Time& now, const ScheduledPromptTask& task);

// The text before the first "|": a Go duration ("1h30m", "90s"), or a bare number of
// minutes ("30", "1.5"); empty is a zero duration. Not trimmed.
Result<std::chrono::nanoseconds> ParseInterval(std::string_view interval);
// The schedule after the first "|"; none when there is none or it is invalid.
std::optional<Schedule> ParseSchedule(std::string_view interval);
// The latest moment of the task's valid schedule not later than now.
std::optional<Time> PreviousScheduleAt(const Time& now, const ScheduledPromptTask& task);
bool WithinTimeWindow(const Time& now, const ScheduledPromptTask& task);

struct ClockTime {
  int hour = 0, minute = 0;
};
// "H:M" with blanks allowed around either number; hour 0..23, minute 0..59.
std::optional<ClockTime> ParseClock(std::string_view text);
// "sun" .. "sat", trimmed, any case.
std::optional<int> ParseWeekday(std::string_view text);
// Plain decimal digits after trimming; anything else, a sign or a value beyond 64
// bits included, gives fallback.
int64_t ParsePositiveInt(std::string_view text, int64_t fallback);

// Local calendar helpers.
int DaysInMonth(int year, int month);
// The local moment of that date at the clock time, the day clamped into the month
// (0 or less is the 1st).
Time MonthlyCandidate(int year, int month, int64_t day, int hour, int minute);
// t's local calendar day at hour:minute:00.
Time DateAt(const Time& t, int hour, int minute);
// Midnight of the Monday that begins t's local week.
Time WeekStart(const Time& t);
// Whole weeks of elapsed time between a and b, the fraction dropped. Elapsed time, not
// calendar days: a span of week starts across the spring clock change is an hour short
// of whole weeks and counts one week less, which shifts an every-second-week parity.
int64_t WeeksBetween(const Time& a, const Time& b);

}  // namespace kestrune::desktop::scheduled_prompts
