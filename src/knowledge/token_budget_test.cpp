/*
 * Pins down the token estimate and the truncation built on it. The first test fixes the estimate
 * for short texts. The second checks where a cut falls for given limits. The third compares the
 * two functions with each other on generated text and bounds how many estimates one cut may take,
 * through a counting variant in detail.
 */
#include "knowledge/token_budget.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/strings.h"

namespace kestrune::knowledge {
namespace {

TEST(EstimateKnowledgeTokens, Cases) {
  // A run of letters or digits costs its bytes divided by four, rounded up, so "hello world" is 2
  // + 2 = 4.
  struct Case {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"abcd", 1},
      {"abcde", 2},
      {"hello world", 4},
      {"你好", 2},
      {"a,b", 3},
      {"hello世界", 4},
      {"\u00e9", 1},
      {"e\u0301", 2},  // the combining accent is a mark: its own token
      {"  \t\n", 0},
      {"ab\u00A0cd", 2},     // a no-break space ends a run
      {"ab\xFF" "cd", 3},    // an invalid byte is U+FFFD, a token of its own
      {"\u0663\u0664", 1},   // Arabic-Indic digits: 4 bytes of one run
      {"カタカナ한국", 6},
      {"\U0001F600", 1},     // a symbol
  };
  for (const Case& c : cases) EXPECT_EQ(estimateKnowledgeTokens(c.text), c.want) << c.text;
}

TEST(TruncateToEstimatedTokens, CutsBetweenCharacters) {
  // "hello" costs 2, and "worl" is four bytes and costs 1.
  EXPECT_EQ(truncateToEstimatedTokens("hello world", 3), "hello worl");
  EXPECT_EQ(truncateToEstimatedTokens("hello world", 4), "hello world");
  EXPECT_EQ(truncateToEstimatedTokens("hello world", 40), "hello world");
  EXPECT_EQ(truncateToEstimatedTokens("hello world", 0), "");
  EXPECT_EQ(truncateToEstimatedTokens("hello world", -1), "");
  EXPECT_EQ(truncateToEstimatedTokens("你好世界", 3), "你好世");
  // The invalid byte comes back as U+FFFD, so the result is not a byte prefix here.
  EXPECT_EQ(truncateToEstimatedTokens("a\xFF" "b,c", 2), "a\uFFFD");
}

TEST(TruncateToEstimatedTokens, EstimatesAtMostLogPrefixes) {
  for (size_t n : {1u, 2u, 3u, 7u, 100u, 1000u, 4097u}) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i % 3 == 0) ? "中" : "x,";
    for (int64_t max : {int64_t{1}, int64_t{5}, estimateKnowledgeTokens(text) - 1}) {
      // For n = 1 the text is one token, so the last limit is 0.
      if (max <= 0) continue;
      size_t estimates = 0;
      const std::string cut = detail::TruncateToEstimatedTokensCounting(text, max, &estimates);
      EXPECT_LE(estimateKnowledgeTokens(cut), max);
      // One more character would not fit.
      const size_t chars = strings::RuneCount(text);
      const size_t kept = strings::RuneCount(cut);
      if (kept < chars) {
        // The generated text is valid UTF-8, so the size of the cut is the offset of the first
        // character left out.
        const strings::DecodedRune next = strings::DecodeRune(text, cut.size());
        EXPECT_GT(estimateKnowledgeTokens(std::string_view(text).substr(0, cut.size() + next.size)), max);
      }
      EXPECT_LE(static_cast<double>(estimates), std::log2(static_cast<double>(chars)) + 2) << n << " " << max;
    }
  }
}

}  // namespace
}  // namespace kestrune::knowledge
