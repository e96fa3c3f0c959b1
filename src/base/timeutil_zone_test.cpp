#include <gtest/gtest.h>

#include <chrono>

#include "base/env.h"
#include "base/timeutil_zone.h"

namespace kestrune {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Each test sets TZ for itself; afterwards the C library reads the restored TZ again,
// so no other test sees this one's zone. The tests start no threads.
class LocalZoneTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)LocalZone::Current(); }
};

constexpr const char* kSummerRule = "XST-1XDT,M3.5.0,M10.5.0";

TEST_F(LocalZoneTest, NameComesFromTzWithoutItsColon) {
  struct Case {
    std::optional<std::string> tz;
    std::string name;
  };
  const Case cases[] = {{":Europe/Berlin", "Europe/Berlin"}, {"Asia/Tokyo", "Asia/Tokyo"}, {kSummerRule, kSummerRule},
                        {"", "UTC"}};
  for (const Case& c : cases) {
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(LocalZone::Current().Name(), c.name) << c.tz.value_or("(unset)");
  }
  std::string system_name;
  {
    ScopedEnv unset("TZ", std::nullopt);
    system_name = LocalZone::Current().Name();
  }
  EXPECT_FALSE(system_name.empty());
  ScopedEnv colon("TZ", ":");
  EXPECT_EQ(LocalZone::Current().Name(), system_name);
}

TEST_F(LocalZoneTest, OffsetsAndAbbreviationsFollowTheRules) {
  ScopedEnv env("TZ", kSummerRule);
  const LocalZone zone = LocalZone::Current();
  const LocalZone::Offset winter = zone.At(Time::Date(2026, 1, 15, 12, 0, 0, 0));
  EXPECT_EQ(winter.abbreviation, "XST");
  EXPECT_EQ(winter.seconds, 3600);
  const LocalZone::Offset summer = zone.At(Time::Date(2026, 7, 15, 12, 0, 0, 0));
  EXPECT_EQ(summer.abbreviation, "XDT");
  EXPECT_EQ(summer.seconds, 7200);
  // Summer time starts on the last Sunday of March, 29 March 2026, at 02:00 local.
  EXPECT_EQ(zone.At(Time::Date(2026, 3, 29, 0, 59, 59, 0)).seconds, 3600);
  EXPECT_EQ(zone.At(Time::Date(2026, 3, 29, 1, 0, 0, 0)).seconds, 7200);

  ScopedEnv west("TZ", "WST8");
  const LocalZone w = LocalZone::Current();
  EXPECT_EQ(w.At(Time::Unix(0)).seconds, -8 * 3600);
  EXPECT_EQ(w.At(Time::Unix(0)).abbreviation, "WST");
}

TEST_F(LocalZoneTest, DatesAndMidnightsAreLocal) {
  ScopedEnv env("TZ", kSummerRule);
  const LocalZone zone = LocalZone::Current();
  EXPECT_EQ(zone.Date(Time::Date(2026, 12, 31, 23, 30, 0, 0)), year_month_day(year(2027), month(1), day(1)));
  EXPECT_EQ(zone.In(Time::Date(2026, 12, 31, 23, 30, 0, 0)).Fields().hour, 0);

  struct Case {
    year_month_day date;
    Time midnight;
  };
  const Case cases[] = {
      {year(2026) / 1 / 10, Time::Date(2026, 1, 9, 23, 0, 0, 0)},
      {year(2026) / 7 / 1, Time::Date(2026, 6, 30, 22, 0, 0, 0)},
      {year(2026) / 3 / 29, Time::Date(2026, 3, 28, 23, 0, 0, 0)},   // the day summer time starts
      {year(2026) / 10 / 25, Time::Date(2026, 10, 24, 22, 0, 0, 0)},  // the day it ends
      {year(1970) / 1 / 1, Time::Date(1969, 12, 31, 23, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    const std::optional<Time> m = zone.Midnight(c.date);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Equal(c.midnight)) << FormatRFC3339Nano(*m);
    EXPECT_EQ(zone.Date(*m), c.date);
  }
  // Calendar steps over the change of offset: seven local midnights, 167 hours apart.
  const std::optional<Time> before = zone.Midnight(year(2026) / 3 / 25);
  const std::optional<Time> after = zone.Midnight(year_month_day(std::chrono::sys_days(year(2026) / 3 / 25) + std::chrono::days(7)));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->Sub(*before), std::chrono::hours(167));
  EXPECT_FALSE(zone.Midnight(year(2026) / 2 / 30));

  // Where summer time starts at midnight, the day begins when the clock allows.
  ScopedEnv south("TZ", "XST3XDT,M10.1.0/0,M3.1.0/0");
  const LocalZone s = LocalZone::Current();
  const std::optional<Time> skipped = s.Midnight(year(2026) / 10 / 4);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(s.Date(*skipped), year_month_day(year(2026) / 10 / 4));
}

}  // namespace
}  // namespace kestrune
