#include "retrieval/snippet.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "retrieval/tokens.h"

namespace kestrune::retrieval {
namespace {

using Strings = std::vector<std::string>;

// n characters: digits cycling, so windows can be checked by position.
std::string Filler(size_t n, char first = '0') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 10);
  return s;
}

TEST(CompactWhitespace, Runs) {
  EXPECT_EQ(CompactWhitespace("  a\t\n b \u00a0c\u2028 "), "a b c");
  EXPECT_EQ(CompactWhitespace(" \n\t "), "");
}

TEST(MakeSnippet, ShortTextWholeWithoutEllipsis) {
  std::string text = Filler(100);
  EXPECT_EQ(MakeSnippet(text, "zzz", {}, 260), text);
  EXPECT_EQ(MakeSnippet("a  b\n\nc", "b", {}, 260), "a b c");
  // A maximum of 0 returns the whole compacted text.
  std::string long_text = Filler(1000);
  EXPECT_EQ(MakeSnippet(long_text + "  x", "x", {}, 0), long_text + " x");
}

TEST(MakeSnippet, WindowAroundMatch) {
  // 1,000 characters with the match at position 500.
  std::string text = std::string(500, 'a') + "needle" + std::string(494, 'b');
  std::string got = MakeSnippet(text, "NEEDLE", {}, 260);
  EXPECT_EQ(got, "..." + text.substr(370, 260) + "...");
}

TEST(MakeSnippet, Edges) {
  std::string text = "start " + Filler(994);  // 1,000 characters
  // A match in the first 130 characters: no leading ellipsis.
  std::string head = MakeSnippet(text, "start", {}, 260);
  EXPECT_EQ(head, text.substr(0, 260) + "...");
  // A match near the end: the window ends with the text and holds 260 characters.
  std::string tail_text = Filler(990) + " ending";
  std::string tail = MakeSnippet(tail_text, "ending", {}, 260);
  EXPECT_EQ(tail, "..." + tail_text.substr(tail_text.size() - 260));
  // Nothing matches: the window starts at the beginning.
  EXPECT_EQ(MakeSnippet(text, "absent", Strings{"absent"}, 260), text.substr(0, 260) + "...");
}

TEST(MakeSnippet, TermsPlaceTheWindowButNotSingleLatinLetters) {
  std::string text = std::string(300, 'x') + " a " + std::string(300, 'y') + " 漢 " + std::string(300, 'z');
  // The raw query does not occur; "a" is skipped, "漢" places the window.
  std::string got = MakeSnippet(text, "a 漢 q", Strings{"a", "漢", "q"}, 20);
  EXPECT_EQ(got, "..." + std::string(9, 'y') + " 漢 " + std::string(8, 'z') + "...");
  // "a" alone never places it.
  EXPECT_EQ(MakeSnippet(text, "", Strings{"a"}, 20), std::string(20, 'x') + "...");
  // A two-letter term does.
  std::string with_word = std::string(300, 'x') + " ab " + std::string(300, 'y');
  EXPECT_EQ(MakeSnippet(with_word, "", Strings{"ab"}, 10), "...xxxx ab yy...");
}

TEST(SnippetAround, CharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "é";  // 2 bytes each
  // Offset 101 is inside a character: moved back to 100, character 50.
  std::string got = detail::snippetAround(text, 101, 10);
  EXPECT_EQ(got, "..." + text.substr(90, 20) + "...");
  EXPECT_EQ(strings::RuneCount(got), 16u);
  // Clamping of negative and far offsets.
  EXPECT_EQ(detail::snippetAround(text, -5, 4), text.substr(0, 8) + "...");
  EXPECT_EQ(detail::snippetAround(text, 100000, 4), "..." + text.substr(192));
}

}  // namespace
}  // namespace kestrune::retrieval
