/*
 * Checks counting, byte budgets and cluster limits with samples whose byte, code point and cluster
 * counts differ, so that a cut made in the wrong unit shows.
 */
#include "textutil/graphemes.h"

#include <gtest/gtest.h>

namespace kestrune::textutil {
namespace {

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes
const std::string kEAcute = "e\xCC\x81";        // e + combining acute, 3 bytes
const std::string kFamily =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                    // DE
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(Graphemes, Counting) {
  EXPECT_EQ(detail::countGraphemes(""), 0);
  EXPECT_EQ(detail::countGraphemes(kEAcute + "x"), 2);
  EXPECT_EQ(detail::countGraphemes(kFamily + kFlag + "\r\n"), 3);
  // The literal is split because a hex escape takes in every hex digit after it, and b is one.
  EXPECT_EQ(detail::countGraphemes("a\xFF"
                                   "b"),
            3);
  // Four regional indicators in a row must pair up as two flags, not join into one cluster.
  EXPECT_EQ(detail::collectGraphemes(kFlag + kFlag, 1), std::vector<std::string_view>{kFlag});
  EXPECT_TRUE(detail::collectGraphemes("abc", 0).empty());
}

TEST(Graphemes, FitBytes) {
  struct Case {
    std::string text;
    int budget;
    std::string want;
  } cases[] = {
      {kEmoji + "abc", 1, kEmoji},
      {kEAcute + "x", 5, kEAcute + "x"},
      {kEAcute + "x", 2, kEAcute},
      {kEAcute + "x", 3, kEAcute},
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      {"", 10, ""},
      {kFamily + "z", static_cast<int>(kFamily.size()) - 1, kFamily},
  };
  // The accented e takes 3 bytes: budget 2 still keeps it whole, budget 3 leaves no room for x,
  // and 5 fits both.
  for (const auto& c : cases)
    EXPECT_EQ(FitGraphemeBytes(c.text, c.budget), c.want) << c.text << " " << c.budget;
}

TEST(Graphemes, ClipAndTruncate) {
  const std::string ten = "a" + kEAcute + "b" + kFamily + "cdefg" + kFlag;  // 10 clusters
  ASSERT_EQ(detail::countGraphemes(ten), 10);
  // Limit 5 less one cluster of suffix keeps four; at limit 1 nothing would be kept, so the first
  // cluster stands alone.
  EXPECT_EQ(ClipGraphemes(ten, 5, kEllipsis), "a" + kEAcute + "b" + kFamily + kEllipsis);
  EXPECT_EQ(ClipGraphemes(ten, 1, kEllipsis), "a");
  EXPECT_EQ(ClipGraphemes(ten, 0, kEllipsis), "a");
  EXPECT_EQ(ClipGraphemes("abcde", 5, kEllipsis), "abcde");
  EXPECT_EQ(ClipGraphemes(ten, 3, "..."), "a");  // a three-cluster suffix leaves no room
  EXPECT_EQ(ClipGraphemes(ten, 4, "..."), "a...");

  EXPECT_EQ(TruncateGraphemes("abc", 0, kEllipsis), kEllipsis);
  // An empty text has no more than 0 clusters, so it comes back unchanged and gets no suffix.
  EXPECT_EQ(TruncateGraphemes("", 0, kEllipsis), "");
  EXPECT_EQ(TruncateGraphemes("abc", -2, "~"), "~");
  EXPECT_EQ(TruncateGraphemes(ten, 2, "~"), "a" + kEAcute + "~");
  EXPECT_EQ(TruncateGraphemes("abc", 3, "~"), "abc");
}

}  // namespace
}  // namespace kestrune::textutil
