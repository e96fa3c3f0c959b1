/*
 * Tables of inputs and expected texts pin down the formatting and parsing of times and durations,
 * including the exact wording of errors. Other tests cover arithmetic on instants, reading and
 * writing times in JSON, and the two clocks. Loops over the parse tables assert that a result has
 * the expected kind before they look inside it, and add the input to the failure message to show
 * which row broke.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace kestrune {
namespace {

// The seconds column shows that a fraction is cut and not rounded: 23:59:59.999 prints as
// 23:59:59. In the normalised row, month 13 becomes January 2024, day 32 makes it 1 February and
// hour 24 makes it 2 February.
TEST(Time, FormatsRFC3339NanoAsGo) {
  struct Case {
    Time t;
    std::string_view nano;
    std::string_view seconds;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::Unix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(1700000000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 500000000), "2024-03-05T07:08:09.5Z", "2024-03-05T07:08:09Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 123456789, 8 * 3600), "2024-03-05T07:08:09.123456789+08:00",
       "2024-03-05T07:08:09+08:00"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 1000, -(5 * 3600 + 30 * 60)), "2024-03-05T07:08:09.000001-05:30",
       "2024-03-05T07:08:09-05:30"},
      {Time::UnixMilli(-1), "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
      {Time::Date(2023, 13, 32, 24, 0, 0, 0), "2024-02-02T00:00:00Z", "2024-02-02T00:00:00Z"},  // normalised
      {Time::Unix(1136239445).In(-7 * 3600), "2006-01-02T15:04:05-07:00", "2006-01-02T15:04:05-07:00"},
      // Offsets with seconds (old local mean times) keep only whole minutes.
      {Time::Unix(0).In(-30), "1969-12-31T23:59:30+00:00", "1969-12-31T23:59:30+00:00"},
      {Time::Unix(0).In(-(3600 + 90)), "1969-12-31T22:58:30-01:01", "1969-12-31T22:58:30-01:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    // Starting from a filled string shows that the append variant keeps what is already there.
    std::string appended = "after ";
    AppendRFC3339Nano(appended, c.t);
    EXPECT_EQ(appended, std::string("after ").append(c.nano));
  }
  // The zero time is in year 1, so the Unix epoch does not count as zero.
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

// The unix column is the UTC instant, so the same clock time at -07:00 is 25200 s later than at Z:
// 1136239445 against 1136214245.
TEST(Time, ParsesRFC3339) {
  struct Case {
    std::string_view in;
    int64_t unix;
    int nanos;
    int offset;
    // This can differ from the input: "+00:00" comes back as "Z", ".100" as ".1", and a fraction
    // of thirteen digits is cut to nine.
    std::string_view formatted;  // FormatRFC3339Nano of the result
  } cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0, 0, "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05-07:00", 1136239445, 0, -25200, "2006-01-02T15:04:05-07:00"},
      {"2024-02-29T23:59:59.999999999+08:00", 1709222399, 999999999, 28800,
       "2024-02-29T23:59:59.999999999+08:00"},
      {"2024-02-29T23:59:59.100+00:00", 1709251199, 100000000, 0, "2024-02-29T23:59:59.1Z"},
      {"2024-01-01T00:00:00.1234567891234Z", 1704067200, 123456789, 0, "2024-01-01T00:00:00.123456789Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->offset_seconds(), c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.formatted);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// The rows stop the parser at different elements, and the second quoted text is what was still
// unread there. Range errors name the field without the layout. The last row holds a raw 0xFF
// byte, while its expected text contains the four characters \xff.
TEST(Time, ParseErrorsReadLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T5:04:05Z",
       R"(parsing time "2006-01-02T5:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "5" as "15")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05,5Z",
       R"(parsing time "2006-01-02T15:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T15:04:05Z", R"(parsing time "2023-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:05+24:00",
       R"(parsing time "2006-01-02T15:04:05+24:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05+01:60",
       R"(parsing time "2006-01-02T15:04:05+01:60": timezone minute out of range)"},
      {"2006-01-02T15:04:05Z junk", R"(parsing time "2006-01-02T15:04:05Z junk": extra text: " junk")"},
      {"2006-01-02T15:04:05Z\xFF", R"(parsing time "2006-01-02T15:04:05Z\xff": extra text: "\xff")"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Text(), c.want);
  }
}

TEST(Time, Arithmetic) {
  // This is 22:59:59.9 in UTC, a tenth of a second before midnight at +01:00, so adding 200 ms
  // carries through second, day and month.
  const Time t = Time::Date(2024, 1, 31, 23, 59, 59, 900000000, 3600);
  EXPECT_EQ(FormatRFC3339Nano(t.Add(200ms)), "2024-02-01T00:00:00.1+01:00");
  EXPECT_EQ(FormatRFC3339Nano(t.Add(-1s)), "2024-01-31T23:59:58.9+01:00");
  EXPECT_EQ(t.Add(1500ms).Sub(t), 1500ms);
  EXPECT_EQ(t.Sub(t.Add(1500ms)), -1500ms);
  // The two are 1969 years apart, far beyond the roughly 292 years that int64 nanoseconds can
  // hold.
  EXPECT_EQ(Time().Sub(Time::Unix(0)), nanoseconds::min());  // saturates
  EXPECT_EQ(Time::Unix(0).Sub(Time()), nanoseconds::max());
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(1s)), "2024-01-31T23:59:59+01:00");
  // 22:59:59.9 UTC rounds down to 22:00, not to the nearer 23:00.
  EXPECT_EQ(FormatRFC3339Nano(t.UTC().Truncate(std::chrono::hours(1))), "2024-01-31T22:00:00Z");

  const Time utc = t.UTC();
  EXPECT_TRUE(utc.Equal(t));
  EXPECT_FALSE(utc == t);  // same instant, another offset
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_TRUE(t.Add(1ns).After(t));
  EXPECT_EQ(t.Compare(utc), 0);
  EXPECT_EQ(t.UnixMilli(), t.Unix() * 1000 + 900);
  // Compared through UnixNano because SysTime drops the offset, so == would fail on the +01:00.
  EXPECT_EQ(Time::FromSys(t.SysTime()).UnixNano(), t.UnixNano());
  // One nanosecond before the epoch is stored as second -1 plus 999999999 ns.
  EXPECT_EQ(Time::FromSys(std::chrono::sys_time<nanoseconds>(-1ns)).Nanosecond(), 999999999);

  // Absurd instants (an epoch read from outside) wrap as in Go instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  for (int64_t sec : {kMax, kMin}) {
    // The nanoseconds carry one second into sec, so the largest value wraps to the smallest. The
    // offset does not change what Unix() returns.
    const Time odd = Time::Unix(sec, 1'500'000'000).In(-3600);
    // The expected value is added as unsigned too, since a signed kMax + 1 would itself be
    // undefined.
    EXPECT_EQ(odd.Unix(), static_cast<int64_t>(static_cast<uint64_t>(sec) + 1)) << sec;
    EXPECT_FALSE(FormatRFC3339Nano(odd).empty());
    (void)odd.UnixMilli();
    (void)odd.Add(nanoseconds::max()).Sub(Time::Unix(0));
  }
}

TEST(Time, InJsonRecords) {
  const Time t = Time::Date(2024, 3, 5, 7, 8, 9, 120000000, 8 * 3600);
  EXPECT_EQ(Json({{"created_at", t}}).dump(), R"({"created_at":"2024-03-05T07:08:09.12+08:00"})");

  const Json obj =
      Json::parse(R"({"createdAt":"2024-03-05T07:08:09.12+08:00","nil":null,"n":5,"bad":"yesterday"})");
  Time got;
  // An Error converts to false when there is none, so EXPECT_FALSE means success. The key differs
  // from "createdAt" in case and is still found.
  EXPECT_FALSE(GetTime(obj, "createdat", &got));
  // Operator == compares the offset as well, so the +08:00 has to survive the reading.
  EXPECT_EQ(got, t);
  // Null and missing members succeed without writing, so the value read above must still be in
  // got.
  EXPECT_FALSE(GetTime(obj, "nil", &got));
  EXPECT_FALSE(GetTime(obj, "missing", &got));
  EXPECT_EQ(got, t);
  EXPECT_EQ(GetTime(obj, "n", &got).Text(), R"(json: cannot unmarshal number into field "n" of type string)");
  EXPECT_EQ(GetTime(obj, "bad", &got).Text(),
            R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")");
  // Neither failed read may have touched the output.
  EXPECT_EQ(got, t);
}

TEST(Duration, FormatsAsGo) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00B5s"},
      {2us, "2\u00B5s"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {3300ms, "3.3s"},
      {-1500ms, "-1.5s"},
      {90500ms, "1m30.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h, "2h0m0s"},
      {1h + 15min + 30s + 918273645ns, "1h15m30.918273645s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if whole numbers go
// through floating point. The last row has 21 fraction digits: the first 19 fit and the other two
// are dropped without an error. Both limits of int64 are read exactly.
TEST(Duration, ParsesAsGo) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"1.5h", 90min},
      {"1h10m10s", 1h + 10min + 10s},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00B5s", 12us},
      {"12\u03BCs", 12us},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds::max()},
      {"9223372036854775.807us", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Ends the test at a failed parse, as the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// 9223372036854775808 ns is refused without a sign although the same magnitude is accepted when
// negative; one more is refused there too. In "1h 2m" the space counts as part of the unit. The
// 0xFF row is written as two literals because a hex escape would otherwise take in the letters
// that follow.
TEST(Duration, ParseErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 2m", R"(time: unknown unit "h " in duration "1h 2m")"},
      {"\xFF"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"3\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time::Unix(1000));
  EXPECT_EQ(clock.Now(), Time::Unix(1000));
  clock.Advance(1500ms);
  // 1000 s plus 1500 ms carries one whole second, leaving 500000000 ns.
  EXPECT_EQ(clock.Now(), Time::Unix(1001, 500000000));
  EXPECT_EQ(clock.Since(Time::Unix(1000)), 1500ms);
  clock.Set(Time::Unix(5));
  EXPECT_EQ(clock.Now(), Time::Unix(5));

  // Four threads advance by 1 ms a thousand times each, 4 s together on top of the 5 s set above.
  // An update lost between threads would leave the clock short of 9 s.
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        clock.Advance(1ms);
        (void)clock.Now();
      }
    });
  }
  // Destroying a jthread joins it, so the threads have finished before the clock is read.
  threads.clear();
  EXPECT_EQ(clock.Now(), Time::Unix(9));
}

// The reading must lie between two taken directly around it. system_clock is not steady, so
// setting the machine's time back in that moment would fail the test.
TEST(Clock, SystemClockIsRealTime) {
  const auto before = std::chrono::system_clock::now();
  const Time now = SystemClock().Now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.offset_seconds(), 0);
  // Cast to nanoseconds so that both sides have the precision Now() reads with.
  EXPECT_GE(now.SysTime(), std::chrono::time_point_cast<nanoseconds>(before));
  EXPECT_LE(now.SysTime(), std::chrono::time_point_cast<nanoseconds>(after));
}

}  // namespace
}  // namespace kestrune
