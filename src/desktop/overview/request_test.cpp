/*
 * Checks request normalisation, reason filtering, path identities, time zone fingerprints and
 * local dates against fixed inputs. The zone tests set TZ, which belongs to the whole process, and
 * then take LocalZone::Current, so they cannot run beside threads that use the environment. Some
 * of them read zone files built byte by byte here, which lets a test choose the moment at which a
 * rule changes.
 */
#include "desktop/overview/request.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "base/env.h"
#include "base/json.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop::overview {
namespace {

TEST(SettingsOverviewRequest, NormalisesValuesAndChecksTheKey) {
  struct Case {
    std::string_view key, range, granularity, profile;
    std::string_view want;  // the canonical key, or "" when refused
  };
  // The first four rows are accepted. In the rows with an empty profile, "7d", "year" and "guest",
  // the key agrees with the values, so only the lists can refuse them; in the other refused rows
  // the values are valid and only the key is wrong.
  const Case cases[] = {
      {"ov1:30d:day:all", "30d", "day", "all", "ov1:30d:day:all"},
      {"ov1:90d:week:standard", " 90D\t", "WEEK", "Standard ", "ov1:90d:week:standard"},
      {"ov1:365d:month:student", "365d", " Month", "STUDENT", "ov1:365d:month:student"},
      {"ov1:all:day:all", "ALL", "day", "all", "ov1:all:day:all"},
      {"OV1:90D:WEEK:STANDARD", " 90D\t", "WEEK", "Standard ", ""},  // the key is not lower-cased
      {"ov1:30d:day:all ", "30d", "day", "all", ""},                 // nor trimmed
      {" ov1:30d:day:all", "30d", "day", "all", ""},
      {"ov1:30d:day:", "30d", "day", "", ""},
      {"ov1:7d:day:all", "7d", "day", "all", ""},
      {"ov1:30d:year:all", "30d", "year", "all", ""},
      {"ov1:30d:day:guest", "30d", "day", "guest", ""},
      {"ov1:30d:week:all", "30d", "day", "all", ""},  // a key for other values
      {"", "30d", "day", "all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    const auto got = NormalizeSettingsOverviewRequest(c.key, c.range, c.granularity, c.profile, false);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kErrInvalidSettingsOverviewRequest));
      EXPECT_EQ(got.error().Text(), "invalid_settings_overview_request");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->request_key, c.want);
  }
}

TEST(SettingsOverviewRequest, ForceAndLetterCaseShareOneSlot) {
  const auto plain = NormalizeSettingsOverviewRequest("ov1:30d:day:all", "30d", "day", "all", false);
  const auto loud = NormalizeSettingsOverviewRequest("ov1:30d:day:all", " 30D ", "Day", "ALL", true);
  ASSERT_TRUE(plain && loud);
  EXPECT_EQ(plain->request_key, "ov1:30d:day:all");
  EXPECT_EQ(loud->request_key, plain->request_key);
  EXPECT_EQ(loud->internal_key, plain->internal_key);
  // The length is given because a C string would end at the first zero byte: 3 + 1 + 3 + 1 + 3 =
  // 11. Neither d nor a is an octal digit, so each \0 escape stops after the zero.
  EXPECT_EQ(plain->internal_key, std::string("30d\0day\0all", 11));
  EXPECT_FALSE(plain->force);
  EXPECT_TRUE(loud->force);
  EXPECT_EQ(loud->range, "30d");
  EXPECT_EQ(loud->granularity, "day");
  EXPECT_EQ(loud->profile, "all");
}

TEST(SettingsOverviewRequest, ReadsTheRequestThePageSends) {
  const auto parsed =
      ParseJson(R"({"requestKey":"ov1:30d:day:all","range":"30d","granularity":"day","profile":"all","force":true})");
  ASSERT_TRUE(parsed);
  SettingsOverviewRequest req;
  ASSERT_TRUE(FromJson(*parsed, &req).ok());
  EXPECT_EQ(req.request_key, "ov1:30d:day:all");
  EXPECT_TRUE(req.force);
  // Comparing the whole text pins the wire names, their order and the boolean form, so a changed
  // field table shows up here.
  EXPECT_EQ(MustMarshal(Json(req)),
            R"({"requestKey":"ov1:30d:day:all","range":"30d","granularity":"day","profile":"all","force":true})");
}

TEST(SettingsOverviewReasons, KeepKnownCodesOnceInByteOrder) {
  // Of eight inputs four remain: the repeated source_limit counts once, and "bogus", "" and
  // "Byte_Limit" are dropped, the last because matching is case-sensitive.
  EXPECT_EQ(NormalizeSettingsOverviewReasons({"source_limit", "bogus", "byte_limit", "source_limit", "", "Byte_Limit",
                                              "usage_unknown", "bucket_limit"}),
            (std::vector<std::string>{"bucket_limit", "byte_limit", "source_limit", "usage_unknown"}));
  const std::vector<std::string> none = NormalizeSettingsOverviewReasons({"nope", "insufficient_samples"});
  EXPECT_TRUE(none.empty());
  // The page must get an empty list, not null, when no code is left.
  EXPECT_EQ(MustMarshal(Json(none)), "[]");
  EXPECT_TRUE(NormalizeSettingsOverviewReasons({}).empty());
  // Looks up every listed code, which also guards the order of the list: the lookup is a binary
  // search, and a code out of place would be missed.
  for (std::string_view code : kSettingsOverviewReasons) EXPECT_TRUE(IsSettingsOverviewReason(code)) << code;
  EXPECT_FALSE(IsSettingsOverviewReason("source_changed "));
  EXPECT_TRUE(SettingsOverviewAllowed("day", {"day", "week"}));
  EXPECT_FALSE(SettingsOverviewAllowed("Day", {"day", "week"}));
}

TEST(SettingsOverviewPathIdentity, CleansLexically) {
  struct Case {
    std::string_view path;
    bool fold;
    std::string_view want;
  };
  // Without folding, letter case and backslashes stay as they are, and ".." cannot climb above
  // "/". The two drive paths with folding differ in case, slashes and dot parts, yet must give one
  // identity.
  const Case cases[] = {
      {"/home/u//sessions///", false, "/home/u/sessions"},
      {"  /home/u/./sessions/ \n", false, "/home/u/sessions"},
      {"/home/u/x/../sessions", false, "/home/u/sessions"},
      {"/../..//a", false, "/a"},
      {"rel/./dir/..", false, "rel"},
      {"/Home/U/Sessions", false, "/Home/U/Sessions"},  // no folding here
      {"a\\b", false, "a\\b"},
      {"", false, ""},
      {"  \t ", false, ""},
      {"C:\\Users\\Kim\\Sessions\\", true, "C:/USERS/KIM/SESSIONS"},
      {"c:/users//kim/./Sessions", true, "C:/USERS/KIM/SESSIONS"},
      {"  ", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsOverviewPathIdentityForPlatform(c.path, c.fold), c.want) << c.path;
  }
}

// A zone data file with one type XST (+1 h) until change_at, and after it the POSIX
// rule in its footer.
std::string ZoneFileWithRuleChange(int64_t change_at, std::string_view footer) {
  // Zone files store numbers with the most significant byte first, whatever the machine's own
  // order.
  auto be32 = [](std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto be64 = [](std::string& s, uint64_t v) {
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // One header and its data. The format has the block twice, first with 4-byte transition times
  // and then with 8-byte ones; the rest is the same in both.
  auto block = [&](bool wide) {
    std::string s = "TZif2";
    s.append(15, '\0');
    // These counts must match the bytes appended below: one transition time, one type index, one
    // type record and the four characters of "XST" with its zero.
    for (uint32_t count : {0u, 0u, 0u, 1u, 1u, 4u}) be32(s, count);  // utc, std, leap, time, type, char
    if (wide) {
      be64(s, static_cast<uint64_t>(change_at));
    } else {
      // The narrow block holds times only up to early 2038; the start of 2031, 1924992000, still
      // fits.
      be32(s, static_cast<uint32_t>(change_at));
    }
    s.push_back('\0');  // the transition's type
    be32(s, 3600);
    s.push_back('\0');  // not summer time
    s.push_back('\0');  // abbreviation at 0
    // A length of 4 takes in the literal's closing zero, which ends the abbreviation.
    s.append("XST", 4);
    return s;
  };
  // The single transition leads to the type already in force, so it changes no offset itself. It
  // only marks the moment from which the footer's rule applies.
  return block(false) + block(true) + "\n" + std::string(footer) + "\n";
}

class SettingsOverviewFingerprintTest : public ::testing::Test {
 protected:
  // Runs after the test's ScopedEnv objects are gone, so the zone is read once more under the TZ
  // that was set before the test.
  void TearDown() override { (void)LocalZone::Current(); }

  // The fingerprint at t of the zone TZ names, read afresh.
  static std::string FingerprintIn(const std::string& tz, const Time& t) {
    {
      ScopedEnv other("TZ", "UTC0");  // so the C library reads a rewritten file again
      (void)LocalZone::Current();
    }
    // Tests rewrite a file under an unchanged path, so TZ holds the same text as in the call
    // before; the detour through UTC0 makes this a change of zone again.
    ScopedEnv env("TZ", tz);
    const LocalZone zone = LocalZone::Current();
    return SettingsOverviewTimezoneFingerprint(t, &zone);
  }

  static void Install(const std::string& path, const std::string& bytes) {
    // The rename swaps the file in one step, and the path gets a new inode even when two installs
    // fall within the same second. A failed ASSERT_EQ leaves Install only, not the test that
    // called it.
    fileutil::testing::WriteFileOrDie(path + ".tmp", bytes);
    ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
  }
};

TEST_F(SettingsOverviewFingerprintTest, StaysWithinAYearAndChangesOnTheFirstOfJanuary) {
  // POSIX offsets count westwards, so XST-1 is one hour ahead of UTC. Summer time runs from the
  // last Sunday of March to the last Sunday of October.
  const std::string rule = "XST-1XDT,M3.5.0,M10.5.0";
  const std::string february = FingerprintIn(rule, Time::Date(2026, 2, 1, 12, 0, 0, 0));
  const std::string december = FingerprintIn(rule, Time::Date(2026, 12, 31, 22, 59, 0, 0));
  // One minute after the instant before it, but already 2027 in the zone. The sampled span then
  // ends at 2030 instead of 2029, which adds 26 samples and so changes the digest.
  const std::string new_year = FingerprintIn(rule, Time::Date(2026, 12, 31, 23, 0, 0, 0));  // 00:00 local
  EXPECT_EQ(february, december);
  EXPECT_NE(december, new_year);
  EXPECT_EQ(february.size(), 64u);
  EXPECT_EQ(february.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(FingerprintIn("XST-1", Time::Date(2026, 2, 1, 12, 0, 0, 0)), february);
  EXPECT_EQ(SettingsOverviewTimezoneFingerprint(Time::Date(2026, 2, 1, 12, 0, 0, 0), nullptr), "");
}

TEST_F(SettingsOverviewFingerprintTest, SeesRuleChangesUpToTheEndOfTheYearAfterNext) {
  fileutil::testing::TempDir dir;
  const std::string path = dir.Join("zone");
  // The leading colon makes the C library take the rest as the path of a zone file.
  const std::string tz = ":" + path;
  // With a date in 2026 the samples stop before 2029-01-01, so a change in 2028 is seen and one in
  // 2031 is not.
  const Time now = Time::Date(2026, 6, 1, 12, 0, 0, 0);
  const int64_t start_2028 = Time::Date(2028, 1, 1, 0, 0, 0, 0).Unix();
  const int64_t start_2031 = Time::Date(2031, 1, 1, 0, 0, 0, 0).Unix();

  Install(path, ZoneFileWithRuleChange(start_2031, "XST-1"));
  const std::string steady = FingerprintIn(tz, now);
  ASSERT_EQ(steady.size(), 64u);
  // Summer time from 2028 on falls inside the sampled span: the fingerprint changes now.
  Install(path, ZoneFileWithRuleChange(start_2028, "XST-1XDT,M3.5.0,M10.5.0"));
  const std::string soon = FingerprintIn(tz, now);
  EXPECT_NE(soon, steady);
  // From 2031 on it lies beyond it, until the year comes close enough.
  Install(path, ZoneFileWithRuleChange(start_2031, "XST-1XDT,M3.5.0,M10.5.0"));
  EXPECT_EQ(FingerprintIn(tz, now), steady);
  // From 2029 the samples reach to the end of 2031 and cover the changed rule's first summer. Both
  // fingerprints below are taken at this same date, so the difference comes from the rule and not
  // from the year.
  const Time later = Time::Date(2029, 6, 1, 12, 0, 0, 0);
  const std::string later_changed = FingerprintIn(tz, later);
  Install(path, ZoneFileWithRuleChange(start_2031, "XST-1"));
  EXPECT_NE(FingerprintIn(tz, later), later_changed);
}

TEST_F(SettingsOverviewFingerprintTest, NamesTellApartZonesWithTheSameOffsets) {
  fileutil::testing::TempDir dir;
  // Both files get the same bytes, so every sampled abbreviation and offset agrees and only the
  // zone's name can tell the fingerprints apart.
  const std::string bytes = ZoneFileWithRuleChange(Time::Date(2031, 1, 1, 0, 0, 0, 0).Unix(), "XST-1");
  Install(dir.Join("one"), bytes);
  Install(dir.Join("two"), bytes);
  const Time now = Time::Date(2026, 6, 1, 12, 0, 0, 0);
  const std::string one = FingerprintIn(":" + dir.Join("one"), now);
  // Reading the first zone again must repeat its value; otherwise the difference checked next
  // would prove nothing about names.
  EXPECT_EQ(FingerprintIn(":" + dir.Join("one"), now), one);
  EXPECT_NE(FingerprintIn(":" + dir.Join("two"), now), one);
}

TEST_F(SettingsOverviewFingerprintTest, CivilDateIsTheLocalDate) {
  ScopedEnv env("TZ", "XST-1");
  const LocalZone zone = LocalZone::Current();
  // 23:30 UTC is 00:30 on the next day at one hour ahead, so day, month and year all roll over.
  // The second date checks that month and day are padded to two digits.
  EXPECT_EQ(SettingsOverviewCivilDate(Time::Date(2026, 12, 31, 23, 30, 0, 0), zone), "2027-01-01");
  EXPECT_EQ(SettingsOverviewCivilDate(Time::Date(2026, 3, 5, 10, 0, 0, 0), zone), "2026-03-05");
}

}  // namespace
}  // namespace kestrune::desktop::overview
