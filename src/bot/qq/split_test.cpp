// A reply's text steps as tables: where pieces are cut, the fenced-block unwrap, the
// passive-reply cap and the fitted fifth piece.
#include <gtest/gtest.h>

#include "bot/qq/qq.h"
#include "textutil/graphemes.h"

namespace kestrune::bot::qq {
namespace {

std::string Rep(char c, size_t n) {
  return std::string(n, c);
}

std::vector<size_t> Sizes(const std::vector<std::string>& pieces) {
  std::vector<size_t> out;
  for (const auto& p : pieces) out.push_back(p.size());
  return out;
}

TEST(QQSplit, CutsAtNaturalBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
  };
  // 2000 bytes whose last blank line within the first 1500 starts at byte 1000.
  std::string blank_at_1000 = Rep('a', 1000) + "\n\n" + Rep('b', 998);
  // Its last blank line at 800, a line feed at 1200.
  std::string lf_at_1200 = Rep('a', 800) + "\n\n" + Rep('b', 398) + "\n" + Rep('c', 799);
  // Breaks only before byte 900: the whole clipped part.
  std::string early_breaks = Rep('a', 500) + "\n\n" + Rep('b', 300) + " " + Rep('c', 1197);
  std::string cjk;
  for (int i = 0; i < 600; ++i) cjk += "中";
  const Case cases[] = {
      {"exactly the limit", Rep('a', 1500), {1500}},
      {"one more letter", Rep('a', 1501), {1500, 1}},
      {"limit and a blank", Rep('a', 1500) + " ", {1500}},
      {"blank line at 1000", blank_at_1000, {1002, 998}},
      {"line feed at 1200", lf_at_1200, {1201, 799}},
      {"no break after 900", early_breaks, {1500, 500}},
      {"600 CJK characters", cjk, {1500, 300}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = splitQQMessage(c.text, 1500);
    EXPECT_EQ(Sizes(pieces), c.sizes);
  }
  // The piece cut at a break keeps the mark; the next starts after the white space.
  auto pieces = splitQQMessage(blank_at_1000, 0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces[0].ends_with("a\n\n"));
  EXPECT_EQ(pieces[1], Rep('b', 998));
  // A blank line that qualifies wins over a later line feed.
  std::string both = Rep('a', 950) + "\n\n" + Rep('b', 300) + "\n" + Rep('c', 800);
  EXPECT_EQ(Sizes(splitQQMessage(both, 1500)), (std::vector<size_t>{952, 1101}));
}

TEST(QQSplit, ClustersAreNeverCut) {
  // A family emoji (25 bytes) across byte 1500 goes whole into the next piece.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
      "\xF0\x9F\x91\xA6";
  ASSERT_EQ(family.size(), 25u);
  auto pieces = splitQQMessage(Rep('a', 1490) + family + "tail", 1500);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], Rep('a', 1490));
  EXPECT_EQ(pieces[1], family + "tail");
  // A cluster longer than the limit is still taken whole.
  EXPECT_EQ(Sizes(splitQQMessage(family + family, 10)), (std::vector<size_t>{25, 25}));
}

// The cut as the rule states it, on whole texts: the reference for the fast paths.
std::vector<std::string> ReferenceSplit(std::string text, int limit) {
  std::vector<std::string> out;
  while (text.size() > static_cast<size_t>(limit)) {
    std::string clipped = textutil::FitGraphemeBytes(text, limit);
    size_t cut = clipped.size();
    for (std::string mark : {"\n\n", "\n", " "}) {
      const size_t at = clipped.rfind(mark);
      if (at != std::string::npos && at >= clipped.size() * 6 / 10) {
        cut = at + mark.size();
        break;
      }
    }
    out.push_back(clipped.substr(0, cut));
    text = text.substr(cut);
    text.erase(0, std::min(text.find_first_not_of(" \t\r\n"), text.size()));
  }
  if (!text.empty()) out.push_back(text);
  return out;
}

TEST(QQSplit, AgreesWithTheRuleOnMixedTexts) {
  // CR LF and a letter with its combining accent across the limit stay whole.
  EXPECT_EQ(Sizes(splitQQMessage(Rep('a', 1499) + "\r\nbb", 1500)), (std::vector<size_t>{1499, 2}));
  EXPECT_EQ(Sizes(splitQQMessage(Rep('a', 1499) + "e\xCC\x81" + "bb", 1500)), (std::vector<size_t>{1499, 5}));
  const std::vector<std::string> atoms = {
      "a",   "b", " ", "\n", "\r\n", "\t", "e\xCC\x81", "\xE4\xB8\xAD", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "\xFF"};
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const size_t size = next() % 5000;
    // Each text leans on a few atoms, so long runs without breaks occur too.
    const size_t common = next() % atoms.size();
    while (text.size() < size) text += atoms[next() % 4 == 0 ? next() % atoms.size() : common];
    const int limit = round % 3 == 0 ? 1500 : static_cast<int>(next() % 60) + 1;
    ASSERT_EQ(splitQQMessage(text, limit), ReferenceSplit(text, limit)) << "round " << round;
  }
}

TEST(QQSplit, NaturalSplitPreferenceAndFloor) {
  EXPECT_EQ(pickNaturalSplit(""), 0u);
  EXPECT_EQ(pickNaturalSplit("aaaaaa\n\naa"), 8u);
  EXPECT_EQ(pickNaturalSplit("aaaa\n\naaaa"), 10u);  // 4 and 5 < 6: too early
  EXPECT_EQ(pickNaturalSplit("aaaaaaa\naa"), 8u);
  EXPECT_EQ(pickNaturalSplit("aaaaaa aaa"), 7u);
}

TEST(QQSplit, FencedMarkdownBlockIsUnwrapped) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"```markdown\n# Title\n\nbody\n```", "# Title\n\nbody"},
      {"  ```MD\r\n**b**\r\n```\n\n", "**b**"},
      {"```md  \nx\n```", "x"},
      {"```python\nprint(1)\n```", "```python\nprint(1)\n```"},
      {"```md\nx\n```\nmore text", "```md\nx\n```\nmore text"},
      {"  plain  ", "  plain  "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeQQMarkdownReply(c.text), c.want) << c.text;
}

TEST(QQSplit, PassiveReplyCap) {
  std::vector<std::string> seven(7, Rep('x', 1500));
  auto capped = capQQPassiveReplyChunks(seven, "msg-1", "group");
  ASSERT_EQ(capped.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(capped[i], seven[i]);
  EXPECT_TRUE(capped[4].ends_with(kTruncationNotice));
  EXPECT_LE(capped[4].size(), 1500u);
  EXPECT_EQ(capped[4].size(), 1500u);
  EXPECT_EQ(capQQPassiveReplyChunks(seven, "msg-1", "dm").size(), 4u);
  EXPECT_EQ(capQQPassiveReplyChunks(seven, "msg-1", "guild").size(), 7u);
  EXPECT_EQ(capQQPassiveReplyChunks(seven, "", "group").size(), 7u);
  EXPECT_EQ(capQQPassiveReplyChunks(seven, "   ", "group").size(), 7u);
  EXPECT_EQ(capQQPassiveReplyChunks(std::vector<std::string>(5, "x"), "m", "group").size(), 5u);
}

TEST(QQSplit, FittingThePieceWithTheNotice) {
  EXPECT_EQ(kTruncationNotice.size(), 76u);
  EXPECT_EQ(truncationNotice(5), kTruncationNotice);
  EXPECT_EQ(fitQQChunkWithSuffix("short \n", kTruncationNotice, 1500),
            "short" + std::string(kTruncationNotice));
  EXPECT_EQ(fitQQChunkWithSuffix(" \n\t", "\n\nnote", 1500), "note");
  EXPECT_EQ(fitQQChunkWithSuffix("abc", "0123456789", 4), "0123");
  EXPECT_EQ(fitQQChunkWithSuffix(Rep('a', 3000), "-end", 0), Rep('a', 1496) + "-end");
}

TEST(QQSplit, SendAddresses) {
  struct Case {
    const char* chat_type;
    const char* want;
  };
  const Case cases[] = {
      {"group", "B/v2/groups/id%2F1/messages"},    {"guild", "B/channels/id%2F1/messages"},
      {"thread", "B/channels/id%2F1/messages"},    {"direct", "B/dms/id%2F1/messages"},
      {"dm", "B/v2/users/id%2F1/messages"},        {"other", "B/v2/users/id%2F1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(qqSendURL("B", c.chat_type, "id/1"), c.want) << c.chat_type;
  EXPECT_EQ(qqSendURL("B", "dm", ".."), "B/v2/users/%2E%2E/messages");
  EXPECT_EQ(qqSendURL("B", "dm", "a?b#c d"), "B/v2/users/a%3Fb%23c%20d/messages");
}

}  // namespace
}  // namespace kestrune::bot::qq
