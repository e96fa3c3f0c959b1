// The timetable's parsing and calendar arithmetic. Dates are counted as civil days
// (std::chrono's calendar) and turned into instants by mktime with the daylight
// saving flag left to the C library, so a clock change never moves a date.
#include "desktop/scheduled_prompts/scheduled_prompt_timetable.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/strings.h"

namespace kestrune::desktop::scheduled_prompts {

namespace {

namespace chr = std::chrono;

std::tm LocalTm(const Time& t) {
  std::time_t s = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// The C calendar counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2. The
// result is a count of days, not an instant: subtracting from it crosses month and year ends
// correctly.
chr::sys_days LocalDay(const Time& t) {
  std::tm tm = LocalTm(t);
  return chr::sys_days(chr::year(tm.tm_year + 1900) / chr::month(unsigned(tm.tm_mon + 1)) /
                       chr::day(unsigned(tm.tm_mday)));
}

// The local moment of the civil date at hour:minute:00; mktime normalises an
// out-of-range day into the neighbouring month.
Time LocalAt(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return Time::Unix(static_cast<int64_t>(std::mktime(&tm)));
}

Time LocalAt(chr::sys_days day, int hour, int minute) {
  chr::year_month_day ymd(day);
  return LocalAt(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), hour, minute);
}

// Sunday is 0, the same numbering that ParseWeekday gives and Schedule::weekdays holds.
int WeekdayOf(chr::sys_days day) {
  return int(chr::weekday(day).c_encoding());
}

Time FromMilli(int64_t ms) {
  return Time::UnixMilli(ms);
}

// Walks back day by day from today, today and the last lookback day included. Weekly needs the
// full 7: for Monday 18:30, asked on a Monday at 10:00, today's slot is still ahead and the answer
// is 7 days back. Every second week needs 14 for the same reason, as the Monday between is in an
// off week.
std::optional<Time> PreviousWeeklyAt(const Time& now, int lookback, const std::optional<Time>& anchor,
                                     const Schedule& s) {
  const chr::sys_days today = LocalDay(now);
  std::optional<Time> best;
  for (int back = 0; back <= lookback; ++back) {
    chr::sys_days day = today - chr::days(back);
    bool listed = false;
    for (int wd : s.weekdays) listed = listed || wd == WeekdayOf(day);
    if (!listed) continue;
    Time candidate = LocalAt(day, s.hour, s.minute);
    if (candidate.After(now)) continue;
    // Compares Mondays, so the anchor's own weekday does not matter. With an anchor on Wednesday 3
    // January 2024 the count starts at 1 January: a slot on the 8th is 1 week on and skipped, one
    // on the 15th is 2 weeks on and kept.
    if (anchor && WeeksBetween(WeekStart(*anchor), WeekStart(candidate)) % 2 != 0) continue;
    if (!best || candidate.After(*best)) best = candidate;
  }
  return best;
}

// The day is clamped anew for each month tried. For day 31 asked on 30 March 2024, 31 March is
// still ahead, so the answer falls on 29 February.
Time PreviousMonthlyAt(const Time& now, const Schedule& s) {
  std::tm tm = LocalTm(now);
  int year = tm.tm_year + 1900, month = tm.tm_mon + 1;
  Time candidate = MonthlyCandidate(year, month, s.day, s.hour, s.minute);
  if (!candidate.After(now)) return candidate;
  if (--month == 0) {
    month = 12;
    --year;
  }
  return MonthlyCandidate(year, month, s.day, s.hour, s.minute);
}

// The clamp depends on the year as well: a 29 February schedule falls on 28 February in 2025.
Time PreviousYearlyAt(const Time& now, const Schedule& s) {
  int year = LocalTm(now).tm_year + 1900;
  Time candidate = MonthlyCandidate(year, s.month, s.day, s.hour, s.minute);
  if (!candidate.After(now)) return candidate;
  return MonthlyCandidate(year - 1, s.month, s.day, s.hour, s.minute);
}

// Every second week counts from the task's creation, else its last run, else now.
Time ScheduleAnchor(const Time& now, const ScheduledPromptTask& task) {
  if (task.created_at != 0) return FromMilli(task.created_at);
  if (task.last_run_at != 0) return FromMilli(task.last_run_at);
  return now;
}

// Matches exactly, with no trimming or change of case: "Weekly" is no kind, and the task is then
// timed by its plain interval.
std::optional<Schedule::Kind> KindOf(std::string_view word) {
  using K = Schedule::Kind;
  if (word == "daily") return K::kDaily;
  if (word == "weekly") return K::kWeekly;
  if (word == "biweekly") return K::kBiweekly;
  if (word == "monthly") return K::kMonthly;
  if (word == "yearly") return K::kYearly;
  return std::nullopt;
}

}  // namespace

// Zero is accepted too, and ParseClock relies on that for "0:00". The digits are checked first
// because from_chars would take a leading minus and would stop quietly at the first other
// character.
int64_t ParsePositiveInt(std::string_view text, int64_t fallback) {
  text = strings::TrimSpace(text);
  if (text.empty()) return fallback;
  for (char c : text)
    if (c < '0' || c > '9') return fallback;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// The fallback of -1 lets the range check catch unreadable numbers as well: "18:" is refused.
// "9:5" is 09:05, and "18:30:15" is refused because "30:15" is not all digits.
std::optional<ClockTime> ParseClock(std::string_view text) {
  text = strings::TrimSpace(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  int64_t hour = ParsePositiveInt(text.substr(0, colon), -1);
  int64_t minute = ParsePositiveInt(text.substr(colon + 1), -1);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  return ClockTime{int(hour), int(minute)};
}

std::optional<int> ParseWeekday(std::string_view text) {
  static constexpr std::string_view kNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  std::string word = strings::ToLower(strings::TrimSpace(text));
  for (int i = 0; i < 7; ++i)
    if (word == kNames[i]) return i;
  return std::nullopt;
}

// With no bar, find gives npos and substr takes the whole text. "24h|daily" is read as "24h", and
// "1.5" becomes "1.5m", 90 seconds.
Result<std::chrono::nanoseconds> ParseInterval(std::string_view interval) {
  std::string_view head = interval.substr(0, interval.find('|'));
  if (head.empty()) return std::chrono::nanoseconds(0);
  char last = head.back();
  if (last == 'h' || last == 'm' || last == 's') return ParseDuration(head);
  return ParseDuration(std::string(head) + "m");
}

// "24h|weekly:mon,wed@18:30" splits into "weekly:mon,wed" and the clock 18:30, then into the kind
// weekly and the weekdays 1 and 3.
std::optional<Schedule> ParseSchedule(std::string_view interval) {
  size_t bar = interval.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view rest = strings::TrimSpace(interval.substr(bar + 1));
  if (rest.empty()) return std::nullopt;
  // The clock is cut off before the colon is looked for: in "daily@18:30" the first colon belongs
  // to the time, not to the arguments.
  size_t at = rest.find('@');
  std::string_view left = rest.substr(0, at);
  // 09:00 stands in only when there is no "@"; a clock that is written but unreadable makes the
  // whole schedule invalid.
  auto clock = ParseClock(at == std::string_view::npos ? std::string_view("09:00") : rest.substr(at + 1));
  if (!clock) return std::nullopt;
  size_t colon = left.find(':');
  std::string_view args = colon == std::string_view::npos ? std::string_view() : left.substr(colon + 1);
  auto kind = KindOf(left.substr(0, colon));
  if (!kind) return std::nullopt;
  Schedule s;
  s.kind = *kind;
  s.hour = clock->hour;
  s.minute = clock->minute;
  switch (s.kind) {
    case Schedule::Kind::kDaily:
      break;
    case Schedule::Kind::kWeekly:
    case Schedule::Kind::kBiweekly:
      // Unknown names are passed over, so "mon,xyz" runs on Mondays; only a list with no known day
      // is refused.
      for (std::string_view part : strings::Split(args, ","))
        if (auto wd = ParseWeekday(part)) s.weekdays.push_back(*wd);
      if (s.weekdays.empty()) return std::nullopt;
      break;
    case Schedule::Kind::kMonthly:
      s.day = ParsePositiveInt(args, 1);
      break;
    // Written as month-day: "2-29" is 29 February, "5" is 1 May and no arguments mean 1 January.
    // The month is clamped here, so 13 becomes 12, but the day has to wait for a year to know the
    // month's length.
    case Schedule::Kind::kYearly: {
      size_t dash = args.find('-');
      int64_t month = ParsePositiveInt(args.substr(0, dash), 1);
      s.day = dash == std::string_view::npos ? 1 : ParsePositiveInt(args.substr(dash + 1), 1);
      s.month = int(std::clamp<int64_t>(month, 1, 12));
      break;
    }
  }
  return s;
}

int DaysInMonth(int year, int month) {
  chr::year_month_day_last last{chr::year{year}, chr::month_day_last{chr::month{unsigned(month)}}};
  return int(unsigned(last.day()));
}

Time MonthlyCandidate(int year, int month, int64_t day, int hour, int minute) {
  // Clamped while still 64 bits wide, so a huge written day cannot overflow the int it is narrowed
  // to.
  int64_t clamped = std::clamp<int64_t>(day, 1, DaysInMonth(year, month));
  return LocalAt(year, month, int(clamped), hour, minute);
}

Time DateAt(const Time& t, int hour, int minute) {
  return LocalAt(LocalDay(t), hour, minute);
}

Time WeekStart(const Time& t) {
  chr::sys_days day = LocalDay(t);
  // (weekday + 6) % 7 is the number of days since Monday: Monday 1 gives 0, Saturday 6 gives 5,
  // Sunday 0 gives 6.
  return LocalAt(day - chr::days((WeekdayOf(day) + 6) % 7), 0, 0);
}

int64_t WeeksBetween(const Time& a, const Time& b) {
  std::chrono::nanoseconds span = b.Sub(a);
  // Makes the order of a and b irrelevant, as an anchor may lie after the slot it is compared
  // with.
  if (span < std::chrono::nanoseconds::zero()) span = -span;
  return span / std::chrono::hours(24 * 7);
}

// No value means that the task has no valid schedule, or that no slot was found in the days looked
// at; TaskDueAt then turns to the plain interval.
std::optional<Time> PreviousScheduleAt(const Time& now, const ScheduledPromptTask& task) {
  auto s = ParseSchedule(task.interval);
  if (!s) return std::nullopt;
  switch (s->kind) {
    case Schedule::Kind::kDaily: {
      Time today = DateAt(now, s->hour, s->minute);
      if (!today.After(now)) return today;
      // Steps back one calendar day instead of 24 hours, so the slot keeps its clock time across a
      // clock change.
      return LocalAt(LocalDay(now) - chr::days(1), s->hour, s->minute);
    }
    case Schedule::Kind::kWeekly:
      return PreviousWeeklyAt(now, 7, std::nullopt, *s);
    case Schedule::Kind::kBiweekly:
      return PreviousWeeklyAt(now, 14, ScheduleAnchor(now, task), *s);
    case Schedule::Kind::kMonthly:
      return PreviousMonthlyAt(now, *s);
    case Schedule::Kind::kYearly:
      return PreviousYearlyAt(now, *s);
  }
  return std::nullopt;
}

// Works in minutes of the local day, start included and end excluded. For 22:00 to 06:00 the
// bounds are 1320 and 360: 23:30 (1410) passes the first test, 05:00 (300) the second, 12:00 (720)
// neither. A bound that cannot be parsed counts as not set.
bool WithinTimeWindow(const Time& now, const ScheduledPromptTask& task) {
  auto start = ParseClock(task.time_window_start);
  auto end = ParseClock(task.time_window_end);
  std::tm tm = LocalTm(now);
  int m = tm.tm_hour * 60 + tm.tm_min;
  int s = start ? start->hour * 60 + start->minute : 0;
  int e = end ? end->hour * 60 + end->minute : 0;
  if (!start && !end) return true;
  if (!end) return m >= s;
  if (!start) return m < e;
  if (s < e) return s <= m && m < e;
  return m >= s || m < e;  // spans midnight; equal ends are the whole day
}

// A valid schedule decides alone: the text before the bar and the time window play no part then. A
// slot from before the task's creation is not owed, and a last run at the slot's exact moment
// already serves it.
bool TaskDueAt(const Time& now, const ScheduledPromptTask& task) {
  if (auto moment = PreviousScheduleAt(now, task)) {
    if (task.created_at != 0 && moment->Before(FromMilli(task.created_at))) return false;
    if (task.last_run_at != 0 && !FromMilli(task.last_run_at).Before(*moment)) return false;
    return !moment->After(now);
  }
  auto interval = ParseInterval(task.interval);
  if (!interval || *interval <= std::chrono::nanoseconds(0)) return false;
  // A task that never ran waits one interval from its creation: made at 10:00 with "30", it is due
  // from 10:30. With neither time recorded there is nothing to wait for, and only the window can
  // hold it back.
  int64_t reference = task.last_run_at != 0 ? task.last_run_at : task.created_at;
  if (reference != 0 && now.Sub(FromMilli(reference)) < *interval) return false;
  if (task.time_window_start.empty() && task.time_window_end.empty()) return true;
  return WithinTimeWindow(now, task);
}

}  // namespace kestrune::desktop::scheduled_prompts
