/*
 * Times are held as seconds since year 1 plus a nanosecond part kept in [0, 1e9), and the UTC
 * offset affects the calendar fields and the text but not the instant. Unix is the gate that
 * restores the nanosecond range, so FromSys, UnixMilli and Date end in it. Formatting goes from
 * Fields to AppendFormat, and RFC3339Parser runs the other way and finishes in Date. Duration text
 * is built backwards in a fixed buffer and parsed with unsigned magnitudes up to 2^63. The clocks
 * at the end supply the current Time, with FakeClock guarding its value by a mutex.
 */
#include "base/timeutil.h"

#include <limits>

namespace kestrune {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kSecondsPerDay = 86400;
// Days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochDays = 719162;
// Equals 62135596800. Unix adds it on the way in and the Unix() getter takes it off again, which
// is what lets a zero-filled Time mean year 1 instead of 1970.
constexpr int64_t kUnixToInternal = kUnixEpochDays * kSecondsPerDay;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Second counts wrap at the ends of int64 as Go's do, rather than overflow: times
// from outside (a stored epoch, a header) can be anything.
int64_t WrapAdd(int64_t a, int64_t b) {
  // Unsigned addition is modulo 2^64, whereas signed overflow would be undefined: the largest
  // int64 plus 1 gives the smallest.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Rounds towards minus infinity, where C++ division rounds towards zero. FloorDiv(-1, 1000) is -1,
// so the remainder a - q * b comes out as 999 and instants before 1970 get a non-negative
// sub-second part.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, any day count).
int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  // Years are counted from March, so that the leap day is the last day of its year: January and
  // February belong to the year before, and mp runs from 0 for March to 11 for February.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  // (153 * mp + 2) / 5 is the number of days before month mp in a year starting in March: 0, 31,
  // 61, 92 and so on. The day is simply added, so day 32 of January comes out as 1 February.
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days, and 719468 is the day number of 1970-01-01 in this count.
  // For 2024-03-01: era 5, yoe 24, doe 8766, so 730485 + 8766 - 719468 = 19783.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same eras and March-based years. For day 19783: z is
// 739251, era 5, doe 8766, yoe 24, doy 0, mp 0, which is 2024-03-01.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe first, so that a plain division by 365 gives the year; the last
  // term keeps the final day of an era in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February go back to the calendar year that follows their March-based one.
  y = yoe + era * 400 + (m <= 2);
}

// 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// The month must be 1..12, as it indexes the table; the parser checks that before it calls here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// The quoting of Go's time package: bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes are taken as unsigned: with a signed char, 0xFF would be negative, miss the >= 0x80
  // test and index kHex wrongly. UTF-8 text is escaped byte by byte, so a micro sign shows as
  // \xc2\xb5.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The width counts digits and not the sign, so -5 at width 4 is "-0005". A longer number is
// written whole, as for years past 9999.
void AppendDigits(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

void AppendFormat(std::string& out, const Time& t, bool nanos) {
  const Time::Civil c = t.Fields();
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  if (nanos && c.nanosecond != 0) {
    char frac[10];
    int v = c.nanosecond;
    // Fills nine digits from the right, so leading zeros are kept: 1000 ns becomes "000001000",
    // then ".000001" once the trailing zeros go.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    // The trimming loop stops inside the buffer because a zero nanosecond part does not get here.
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  const int offset = t.offset_seconds();
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // The sign is that of the whole minutes, so an offset of -30s prints "+00:00".
    const int zone = offset / 60;
    // Hours and minutes are split from the magnitude, so the sign appears once: -19800 s is -330
    // minutes, printed "-05:30".
    const int minutes = zone < 0 ? -zone : zone;
    out.push_back(zone < 0 ? '-' : '+');
    AppendDigits(out, minutes / 60, 2);
    out.push_back(':');
    AppendDigits(out, minutes % 60, 2);
  }
}

std::string Format(const Time& t, bool nanos) {
  std::string out;
  // The longest text with a four-digit year has 35 characters, so one allocation is enough for it.
  out.reserve(36);
  AppendFormat(out, t, nanos);
  return out;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads RFC 3339 element by element as Go's layout parser does, so that failures name
// the element that did not fit.
class RFC3339Parser {
 public:
  // Both members are views, so the text must outlive the parser. value_ stays whole for the error
  // messages while rest_ shrinks as elements are read, which makes a parser good for one Parse.
  explicit RFC3339Parser(std::string_view value) : value_(value), rest_(value) {}

  Result<Time> Parse() {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
    if (!Digits(4, &year)) return Fail(CannotParse("2006"));
    if (!Literal("-")) return Fail(CannotParse("-"));
    if (!Digits(2, &month)) return Fail(CannotParse("01"));
    // Checked before the next separator is read, so a month of 13 is reported even if what follows
    // is malformed too.
    if (month < 1 || month > 12) return Fail(OutOfRange("month"));
    if (!Literal("-")) return Fail(CannotParse("-"));
    if (!Digits(2, &day)) return Fail(CannotParse("02"));
    if (!Literal("T")) return Fail(CannotParse("T"));
    const std::string_view hour_text = rest_;
    if (!Digits(2, &hour)) {
      // Go reads one digit here and then refuses it, naming only that digit.
      if (!hour_text.empty() && IsDigit(hour_text[0]) && (hour_text.size() < 2 || !IsDigit(hour_text[1]))) {
        return Fail(Error::New(Prefix() + " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " +
                               TimeQuote(hour_text.substr(0, 1)) + " as " + TimeQuote("15")));
      }
      return Fail(CannotParse("15"));
    }
    if (hour > 23) return Fail(OutOfRange("hour"));
    if (!Literal(":")) return Fail(CannotParse(":"));
    if (!Digits(2, &minute)) return Fail(CannotParse("04"));
    if (minute > 59) return Fail(OutOfRange("minute"));
    if (!Literal(":")) return Fail(CannotParse(":"));
    if (!Digits(2, &second)) return Fail(CannotParse("05"));
    if (second > 59) return Fail(OutOfRange("second"));
    if (rest_.size() >= 2 && rest_[0] == ',' && IsDigit(rest_[1])) {
      return Fail(Error::New(Prefix() + " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " +
                             TimeQuote(",") + " as " + TimeQuote(".")));
    }
    // A point without a digit after it is left in place, and the zone step then reports it as not
    // fitting "Z07:00".
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      size_t n = 1;
      int64_t scale = kNanosPerSecond;
      while (n < rest_.size() && IsDigit(rest_[n])) {
        // Digits past the ninth are below a nanosecond and dropped.
        if (scale > 1) {
          // The scale drops tenfold per digit: ".12" adds 1 * 100000000 and 2 * 10000000, giving
          // 120000000. After nine digits it is 1 and further digits are skipped, though still
          // consumed.
          scale /= 10;
          nanos += static_cast<int>((rest_[n] - '0') * scale);
        }
        ++n;
      }
      rest_.remove_prefix(n);
    }
    int offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      const std::string_view zone = rest_;
      int zh = 0, zm = 0;
      // The length test comes first because the later ones read up to zone[5].
      if (zone.size() < 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
          !DigitsAt(zone, 1, &zh) || !DigitsAt(zone, 4, &zm)) {
        return Fail(CannotParse("Z07:00"));
      }
      rest_.remove_prefix(6);
      // Tested before the ranges, so "+24:00 junk" fails for its extra text and not for its hour.
      if (!rest_.empty()) return Fail(ExtraText());
      if (zh >= 24) return Fail(OutOfRange("timezone hour"));
      if (zm >= 60) return Fail(OutOfRange("timezone minute"));
      // "-05:30" gives (5 * 60 + 30) * 60 * -1 = -19800 seconds.
      offset = (zh * 60 + zm) * 60 * (zone[0] == '-' ? -1 : 1);
    }
    if (!rest_.empty()) return Fail(ExtraText());
    // The day limit needs both month and year, and the check waits until the whole text has been
    // read. A text with a bad day and a bad zone therefore reports the zone.
    if (day < 1 || day > DaysIn(month, year)) return Fail(Error::New(Prefix() + ": day out of range"));
    return Time::Date(static_cast<int>(year), month, day, hour, minute, second, nanos, offset);
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Reads exactly n digits or nothing: on failure neither rest_ nor *out has changed, so
  // CannotParse can quote the text from the start of the element.
  template <class T>
  bool Digits(size_t n, T* out) {
    if (rest_.size() < n) return false;
    T v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    *out = v;
    rest_.remove_prefix(n);
    return true;
  }

  // The caller must make sure that s reaches past at + 1.
  static bool DigitsAt(std::string_view s, size_t at, int* out) {
    if (!IsDigit(s[at]) || !IsDigit(s[at + 1])) return false;
    *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  }

  bool Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return false;
    rest_.remove_prefix(lit.size());
    return true;
  }

  std::string Prefix() const { return "parsing time " + TimeQuote(value_); }

  // Quotes rest_ as it stands, so it has to be called before the failing element is consumed.
  Error CannotParse(std::string_view element) const {
    return Error::New(Prefix() + " as " + TimeQuote(kRFC3339Layout) + ": cannot parse " + TimeQuote(rest_) +
                      " as " + TimeQuote(element));
  }
  Error OutOfRange(std::string_view what) const {
    return Error::New(Prefix() + ": " + std::string(what) + " out of range");
  }
  Error ExtraText() const { return Error::New(Prefix() + ": extra text: " + TimeQuote(rest_)); }

  std::string_view value_;
  std::string_view rest_;
};

// Writes v / 10^prec's fraction (without trailing zeros, without the point when zero)
// in front of buf[w]; returns the new start and v / 10^prec.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Turns true at the first non-zero digit from the right and stays so, which drops trailing
    // zeros but keeps inner ones. For 1500000 with prec 6 it writes "5" and then ".", and leaves v
    // at 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes backwards in front of buf[w] and returns the new start, like FormatFraction. Zero needs
// its own branch because the loop would write no digit, and "2h0m0s" depends on it.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Time Time::FromSys(std::chrono::sys_time<nanoseconds> t, int offset_seconds) {
  const int64_t ns = t.time_since_epoch().count();
  // Rounding down keeps the nanosecond part non-negative: -1 ns becomes second -1 with 999999999
  // ns.
  return Unix(FloorDiv(ns, kNanosPerSecond), ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond)
      .In(offset_seconds);
}

Time Time::Unix(int64_t seconds, int64_t nanoseconds) {
  // Whole seconds in the nanosecond argument are moved over, so nanos_ ends in [0, 1e9); Before,
  // Equal and Add rely on that. 1500000000 ns adds 1 second and leaves 500000000, and -1 takes one
  // second and leaves 999999999.
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) {
    const int64_t carry = FloorDiv(nanoseconds, kNanosPerSecond);
    seconds = WrapAdd(seconds, carry);
    nanoseconds -= carry * kNanosPerSecond;
  }
  Time t;
  t.seconds_ = WrapAdd(seconds, kUnixToInternal);
  t.nanos_ = static_cast<int32_t>(nanoseconds);
  return t;
}

Time Time::UnixMilli(int64_t milliseconds) {
  return Unix(FloorDiv(milliseconds, 1000), (milliseconds - FloorDiv(milliseconds, 1000) * 1000) * 1'000'000);
}

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                int offset_seconds) {
  int64_t y = year;
  int64_t m = static_cast<int64_t>(month) - 1;
  // Months are brought into 0..11 with the year following: month 13 is January of the next year
  // and month 0 is December of the year before.
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  int64_t ns = nanosecond;
  int64_t s = second + FloorDiv(ns, kNanosPerSecond);
  ns -= FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond;
  const int64_t days = DaysFromCivil(y, static_cast<int>(m) + 1, day);
  // The fields are local time, so the offset is subtracted to get UTC: 07:08:09 at +08:00 is
  // 23:08:09 of the previous day. Hours, minutes and seconds beyond their usual range just carry
  // into the sum.
  const int64_t unix =
      days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + s - offset_seconds;
  return Unix(unix, ns).In(offset_seconds);
}

int64_t Time::Unix() const {
  return WrapAdd(seconds_, -kUnixToInternal);
}

int64_t Time::UnixMilli() const {
  // The nanosecond part counts forward even before 1970: one millisecond before the epoch is
  // second -1 with 999 ms, and -1000 + 999 = -1. Unsigned arithmetic makes far-off instants wrap.
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * 1000 + static_cast<uint64_t>(nanos_ / 1'000'000));
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * static_cast<uint64_t>(kNanosPerSecond) +
                              static_cast<uint64_t>(nanos_));
}

// The offset is not carried over, and the range is that of UnixNano.
std::chrono::sys_time<nanoseconds> Time::SysTime() const {
  return std::chrono::sys_time<nanoseconds>(nanoseconds(UnixNano()));
}

Time Time::In(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(nanoseconds d) const {
  const int64_t count = d.count();
  int64_t s = count / kNanosPerSecond;
  // The remainder has the sign of d, so the sum lies strictly between -1e9 and 2e9 and one carry
  // or borrow is enough. Adding -1500 ms to a whole second gives s = -1 and ns = -500000000,
  // corrected to -2 and 500000000.
  int64_t ns = nanos_ + count % kNanosPerSecond;
  if (ns >= kNanosPerSecond) {
    ++s;
    ns -= kNanosPerSecond;
  } else if (ns < 0) {
    --s;
    ns += kNanosPerSecond;
  }
  Time t = *this;
  t.seconds_ = WrapAdd(t.seconds_, s);
  t.nanos_ = static_cast<int32_t>(ns);
  return t;
}

nanoseconds Time::Sub(const Time& other) const {
  // The difference in nanoseconds can exceed 64 bits, so it is computed in 128 and then clamped;
  // int64 nanoseconds cover about 292 years either way.
  const __int128 d =
      (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_);
  if (d > std::numeric_limits<int64_t>::max()) return nanoseconds(std::numeric_limits<int64_t>::max());
  if (d < std::numeric_limits<int64_t>::min()) return nanoseconds(std::numeric_limits<int64_t>::min());
  return nanoseconds(static_cast<int64_t>(d));
}

Time Time::Truncate(nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Counts from the zero time in UTC, whatever the offset: 24 hours truncates to midnight UTC, and
  // 7 days to a Monday, since 0001-01-01 was one.
  const __int128 total = static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_;
  __int128 rem = total % d.count();
  // Makes the remainder non-negative, so that instants before year 1 are also rounded down and not
  // towards zero.
  if (rem < 0) rem += d.count();
  const __int128 kept = total - rem;
  Time t = *this;
  __int128 s = kept / kNanosPerSecond;
  __int128 ns = kept % kNanosPerSecond;
  if (ns < 0) {
    ns += kNanosPerSecond;
    --s;
  }
  t.seconds_ = static_cast<int64_t>(s);
  t.nanos_ = static_cast<int32_t>(ns);
  return t;
}

bool Time::Before(const Time& other) const {
  return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
}

// Offsets play no part, so 0 can be returned for two times that operator== calls different.
int Time::Compare(const Time& other) const {
  if (Before(other)) return -1;
  if (other.Before(*this)) return 1;
  return 0;
}

Time::Civil Time::Fields() const {
  // Shifting by the offset first lets the UTC day arithmetic produce local fields. Rounding the
  // day down keeps secs in 0..86399: second -1 is day -1 with 86399 s, or 23:59:59 on 1969-12-31.
  const int64_t local = WrapAdd(Unix(), offset_);
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secs = local - days * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nanos_;
  return c;
}

std::string FormatRFC3339Nano(const Time& t) {
  return Format(t, true);
}
void AppendRFC3339Nano(std::string& out, const Time& t) {
  AppendFormat(out, t, true);
}
std::string FormatRFC3339(const Time& t) {
  return Format(t, false);
}

Result<Time> ParseRFC3339(std::string_view text) {
  return RFC3339Parser(text).Parse();
}

std::string FormatDuration(nanoseconds d) {
  char buf[32];
  // The text is built from the end of buf towards its start, smallest unit first. The longest,
  // "-2562047h47m16.854775808s", has 25 characters.
  int w = sizeof buf;
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  // Negated as unsigned because the smallest int64 has no positive counterpart; its magnitude is
  // 2^63.
  if (neg) u = -u;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in reverse order because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Takes nine digits off u, leaving whole seconds: 90.5 s writes ".5" and leaves 90, which
    // becomes "30" and then "1m".
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + TimeQuote(orig))); };
  // The magnitude of the smallest int64, one more than the largest positive value. Amounts are
  // checked against it while the sign is set aside, and the tighter positive limit comes at the
  // end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero may stand without a unit, and as the sign is already gone "-0" and "+0" pass too.
  if (text == "0") return nanoseconds(0);
  if (text.empty()) return invalid();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  // One number and unit per round, in whatever order they come and with repeats allowed: "10.5s4m"
  // is 4 minutes and 10.5 seconds.
  while (!text.empty()) {
    if (!(text[0] == '.' || is_digit(text[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Tested before multiplying, so that v * 10 cannot wrap round and slip under the limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    text.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < text.size() && is_digit(text[j]); ++j) {
        // Fraction digits that no longer fit are consumed but ignored, not refused. The scale
        // grows just with the digits kept, so f / scale remains the fraction.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(text[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      text.remove_prefix(j);
    }
    // A digit is needed on at least one side of the point: "5.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a space becomes part of it: "1h 2m" fails
    // with the unknown unit "h ".
    size_t k = 0;
    while (k < text.size() && text[k] != '.' && !is_digit(text[k])) ++k;
    if (k == 0) return Fail(Error::New("time: missing unit in duration " + TimeQuote(orig)));
    const std::string_view unit_text = text.substr(0, k);
    text.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1'000'000;
    else if (unit_text == "s")
      unit = kNanosPerSecond;
    else if (unit_text == "m")
      unit = 60 * kNanosPerSecond;
    else if (unit_text == "h")
      unit = 3600 * kNanosPerSecond;
    else {
      return Fail(
          Error::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit avoids an overflowing product: for hours it allows 2562047, so "3000000h"
    // is refused here.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // For a total of 2^63 the unsigned negation gives 2^63 again, which converts to the smallest
  // int64.
  if (neg) return nanoseconds(static_cast<int64_t>(-total));
  if (total > kLimit - 1) return invalid();
  return nanoseconds(static_cast<int64_t>(total));
}

void to_json(Json& j, const Time& t) {
  j = FormatRFC3339Nano(t);
}

Error GetTime(const Json& object, std::string_view key, Time* out) {
  std::string text;
  // Runs first so that a member of the wrong type fails with the getter's own message.
  TRY(GetString(object, key, &text));
  // Looked up again to tell an absent or null member, which succeeds with *out unchanged, from an
  // empty string, which goes on to the parser and fails.
  const Json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  *out = TRY(ParseRFC3339(text));
  return {};
}

namespace {

class RealClock : public Clock {
 public:
  Time Now() const override {
    // The tick of system_clock differs between platforms, hence the cast to nanoseconds.
    return Time::FromSys(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
  }
};

}  // namespace

const Clock& SystemClock() {
  // Built on first use, which C++ makes safe between threads; callers may keep the reference.
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(nanoseconds d) {
  // The read and the write share one lock, so concurrent advances add up. Calling Now and then Set
  // could lose one.
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace kestrune
