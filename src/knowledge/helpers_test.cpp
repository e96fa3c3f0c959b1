/*
 * Checks the text, list and clock helpers on small literal inputs, with most weight on the edges:
 * blank text, the title limit, repeats across lists and clocks outside UTC. The last tests set the
 * two list comparisons apart, as one trims its entries and the other does not.
 */
#include "knowledge/helpers.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace kestrune::knowledge {
namespace {

TEST(NormalizeText, LowerCaseWordsJoinedBySingleSpaces) {
  EXPECT_EQ(normalizeText("  Hello \t  WORLD\u3000Ünïcode \n"), "hello world ünïcode");
  EXPECT_EQ(normalizeText(" \t "), "");
}

TEST(TitleFromText, FirstLineCutAt56Characters) {
  // The letter takes two bytes in UTF-8, so this is 112 bytes but 56 characters; a limit counted
  // in bytes would cut it.
  const std::string line56 = strings::Repeat("é", 56);
  EXPECT_EQ(titleFromText(line56, "x"), line56);
  EXPECT_EQ(titleFromText(line56 + "z", "x"), line56 + "\u2026");
  EXPECT_EQ(titleFromText(" \n\t", "Untitled"), "Untitled");
  EXPECT_EQ(titleFromText("  a\nb", "x"), "a");
  EXPECT_EQ(titleFromText(std::string(57, 'q') + "\nrest", "x"), std::string(56, 'q') + "\u2026");
}

TEST(UniqueStrings, TrimmedNonBlankFirstSeen) {
  const std::vector<std::string> first = {" a", "b"};
  // The second "a" equals the first only once " a" is trimmed, and it sits in another list, so
  // this covers both trimming and memory across lists.
  const std::vector<std::string> second = {"a", ""};
  EXPECT_EQ(uniqueStrings(first, second), (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> none;
  EXPECT_EQ(uniqueStrings(none), std::vector<std::string>{});
  EXPECT_EQ(uniqueStrings(), std::vector<std::string>{});
}

TEST(UtcNow, ReadsTheGivenClockInUTC) {
  // 07:08:09 at two hours east is 05:08:09 in UTC, and the 123 nanoseconds must survive the change
  // of zone.
  FakeClock clock(Time::Date(2026, 5, 6, 7, 8, 9, 123, 2 * 3600));
  const Time now = utcNow(clock);
  EXPECT_EQ(now.offset_seconds(), 0);
  EXPECT_TRUE(now.Equal(clock.Now()));
  EXPECT_EQ(FormatRFC3339Nano(now), "2026-05-06T05:08:09.000000123Z");
  EXPECT_EQ(utcNow().offset_seconds(), 0);
}

TEST(SharedTextHelpers, CoalesceCompactFirstAndSetEquality) {
  EXPECT_EQ(coalesce({"  ", "\t b \n", "c"}), "b");
  EXPECT_EQ(coalesce({" ", ""}), "");
  EXPECT_EQ(compactString("  id "), std::vector<std::string>{"id"});
  EXPECT_TRUE(compactString(" \n").empty());
  const std::vector<std::string> list{" ", " x ", "y"};
  EXPECT_EQ(firstString(list), "x");
  EXPECT_EQ(firstString(std::vector<std::string>{" "}), "");
  const std::vector<std::string> a{"b", " a", "b"}, b{"a ", "b", ""}, c{"a"};
  EXPECT_TRUE(stringsEqualSet(a, b));
  EXPECT_FALSE(stringsEqualSet(a, c));
  EXPECT_TRUE(stringsEqualSet(std::vector<std::string>{}, std::vector<std::string>{" "}));
}

TEST(SharedTextHelpers, StringSubsetComparesExactly) {
  const std::vector<std::string> set{"a", "b", "b"};
  struct Case {
    std::vector<std::string> subset;
    bool want;
  };
  // Repeats in the subset do no harm, but a leading space or another letter case makes a different
  // text.
  const Case cases[] = {{{}, true}, {{"b", "a", "b"}, true}, {{" a"}, false}, {{"A"}, false}, {{"a", "c"}, false}};
  for (const Case& c : cases) EXPECT_EQ(isStringSubset(c.subset, set), c.want) << ::testing::PrintToString(c.subset);
  // An empty text is an entry like any other here, so it is not found in an empty set.
  EXPECT_FALSE(isStringSubset(std::vector<std::string>{""}, std::vector<std::string>{}));
}

}  // namespace
}  // namespace kestrune::knowledge
