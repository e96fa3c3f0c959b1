// Time as the system stores and shows it: instants with a UTC offset written and read
// in RFC 3339 with nanoseconds exactly as Go does, Go's duration text, and a Clock
// that tests can set instead of the system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestrune {

// An instant with nanosecond precision and the UTC offset it is shown in. The default
// value is Go's zero time, 0001-01-01T00:00:00Z, which IsZero reports.
class Time {
 public:
  Time() = default;

  static Time FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t, int offset_seconds = 0);
  static Time Unix(int64_t seconds, int64_t nanoseconds = 0);
  static Time UnixMilli(int64_t milliseconds);
  // A calendar date and clock time in the given offset (fields are normalised, as
  // Go's time.Date does: month 13 is January of the next year).
  static Time Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                   int offset_seconds = 0);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  int64_t Unix() const;
  int64_t UnixMilli() const;
  // Nanoseconds since 1970; outside about 1678..2262 the value wraps, as in Go.
  int64_t UnixNano() const;
  int Nanosecond() const { return nanos_; }
  int offset_seconds() const { return offset_; }
  std::chrono::sys_time<std::chrono::nanoseconds> SysTime() const;

  // The same instant shown in another offset.
  Time UTC() const { return In(0); }
  Time In(int offset_seconds) const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;  // saturates like Go's Sub
  // Rounds down to a multiple of d since the zero time, as Go's Truncate.
  Time Truncate(std::chrono::nanoseconds d) const;

  // Instant comparisons, whatever the offsets.
  bool Equal(const Time& other) const { return seconds_ == other.seconds_ && nanos_ == other.nanos_; }
  bool Before(const Time& other) const;
  bool After(const Time& other) const { return other.Before(*this); }
  int Compare(const Time& other) const;

  // Same instant and same offset (Go's == on times without a monotonic reading).
  bool operator==(const Time&) const = default;

  // Calendar fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second, nanosecond;
  };
  Civil Fields() const;

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;   // seconds east of UTC
};

// Go's time.RFC3339Nano: "2006-01-02T15:04:05.999999999Z07:00" with trailing zeros
// of the fraction dropped and no fraction at all when it is zero, "Z" for UTC.
std::string FormatRFC3339Nano(const Time& t);
// FormatRFC3339Nano's text appended to out, for writers of many times into one buffer.
void AppendRFC3339Nano(std::string& out, const Time& t);
// Go's time.RFC3339: seconds only.
std::string FormatRFC3339(const Time& t);

// Reads RFC 3339 as Go's time.Parse with RFC3339 or RFC3339Nano does: an optional
// fraction of 1 to 9 digits, "Z" or ±hh:mm. Errors read like Go's:
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRFC3339(std::string_view text);

// Times in JSON records are RFC3339Nano strings, as Go's Time.MarshalJSON writes them;
// `Json j = t;` and `{"created_at", t}` use this.
void to_json(Json& j, const Time& t);

// Reads a time member as Go's Time.UnmarshalJSON does: absent or null leaves *out
// alone, a string must be RFC 3339 (ParseRFC3339's errors), anything else fails like
// the getters of base/json.h.
Error GetTime(const Json& object, std::string_view key, Time* out);

// Go's Duration.String(): "1h15m30.918273645s", "1m30.5s", "150ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: decimal numbers with optional fraction and a unit each
// (ns, us, µs, μs, ms, s, m, h), an optional sign, "0" alone. Errors:
// `time: invalid duration "x"`, `time: unknown unit "x" in duration "1x"`,
// `time: missing unit in duration "1"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Where code asks for the current time; tests hand in a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  std::chrono::nanoseconds Since(const Time& t) const { return Now().Sub(t); }
};

// The system's real time, in UTC.
const Clock& SystemClock();

// A clock that moves only when told; safe to use from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1767225600));  // 2026-01-01T00:00:00Z
  Time Now() const override;
  void Set(Time t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace kestrune
