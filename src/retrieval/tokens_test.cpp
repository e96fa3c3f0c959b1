#include "retrieval/tokens.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <utf8proc.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace kestrune::retrieval {
namespace {

using Strings = std::vector<std::string>;

TEST(Tokens, Table) {
  struct Case {
    std::string text;
    Strings want;
  } cases[] = {
      {"Hello, 世界! foo_bar42", {"hello", "世", "界", "foo_bar42"}},
      {"ABC漢字def", {"abc", "漢", "字", "def"}},
      {"e-mail x+y a#b", {"e", "mail", "x", "y", "a", "b"}},
      {"snake_case", {"snake_case"}},
      {"カー", {"カ", "ー"}},   // U+30FC is a letter outside Katakana
      {"aー b", {"aー", "b"}},  // and joins Latin word characters
      {"²", {}},                // No
      {"Ⅻ", {}},                // Nl
      {"٣", {"٣"}},             // Nd
      {"", {}},
      {"?!., ;", {}},
      {"々〇〆x", {"々", "〇", "〆x"}},  // U+3005, U+3007 are Han, U+3006 is not
      {"・", {}},                        // U+30FB is punctuation, not Katakana
      {"ｶﾞ", {"ｶ", "ﾞ"}},                // half-width katakana U+FF76, U+FF9E
      {"한국어", {"한", "국", "어"}},
      {"\u1100\u11FF", {"\u1100", "\u11FF"}},                  // Hangul jamo
      {"\U00031350\U000323AF", {"\U00031350", "\U000323AF"}},  // extension H
      {"ＡＢＣ１２", {"ａｂｃ１２"}},                          // full-width Latin is an ordinary word
      {"ÀÉÎ Straße", {"àéî", "straße"}},
      {"ab\xFF"
       "cd",
       {"ab", "cd"}},  // an invalid byte separates words
      {"ひらがなカタカナ", {"ひ", "ら", "が", "な", "カ", "タ", "カ", "ナ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

// The counter a search uses over many documents must see the same tokens as Tokens.
TEST(QueryTermCounter, AgreesWithTokens) {
  Strings terms = {"hello", "世", "straße", "ab", "x"};
  QueryTermCounter counter(terms);
  std::vector<int64_t> tf;
  // All-ASCII texts take a path of their own: terms at either end, inside longer
  // words, overlapping, in capitals, beside "_" and digits, and beyond ASCII only at
  // the very end.
  for (std::string text :
       {"Hello, 世界! HELLO hello_", "ÀÉÎ Straße STRASSE straße",
        "ab\xFF"
        "ab ABx x",
        "", "?!", "世世界 x-x", "hello", "x", "ab ab\tAB\nab", "abab ab_ab xab abx 1ab ab1",
        "HeLLo-hello.HELLO:hello", "  x  x x", "_x_ x", "ab ab\xC3\xA9", "hello x\xE4\xB8\x96"}) {
    auto tokens = Tokens(text);
    auto counts = Counts(tokens);
    EXPECT_EQ(counter.Count(text, tf), static_cast<int64_t>(tokens.size())) << text;
    ASSERT_EQ(tf.size(), terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
      EXPECT_EQ(tf[i], counts.contains(terms[i]) ? counts[terms[i]] : 0) << text << " / " << terms[i];
    }
  }
}

TEST(Tokens, ScriptsArePinnedToUnicode15) {
  // Both property sources must agree with the version the ranking is defined on.
  UVersionInfo version;
  u_getUnicodeVersion(version);
  EXPECT_EQ(version[0], 15);
  EXPECT_EQ(version[1], 0);
  EXPECT_EQ(std::string(utf8proc_unicode_version()).substr(0, 4), "15.0");
  // Extension I (U+2EBF0..) was assigned in 15.1: not Han here, whatever ICU says.
  EXPECT_FALSE(strings::IsCJKScript(0x2EBF0));
  EXPECT_TRUE(strings::IsCJKScript(0x4E00));
  EXPECT_FALSE(strings::IsCJKScript(0x30FC));
  EXPECT_FALSE(strings::IsCJKScript(0xD800));
}

TEST(QueryTerms, DistinctInOrder) {
  auto terms = QueryTerms("  Run run RUN fast  ");
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(*terms, (Strings{"run", "fast"}));

  for (const char* blank : {"  ?!  ", "", "²"}) {
    auto none = QueryTerms(blank);
    ASSERT_FALSE(none.has_value()) << blank;
    EXPECT_EQ(none.error().Text(), "query must contain at least one letter or number");
  }
}

TEST(Counts, CountsAndDocumentFrequency) {
  Strings a = Tokens("the cat saw the other cat");
  TermCounts ca = Counts(a);
  EXPECT_EQ(ca["the"], 2);
  EXPECT_EQ(ca["cat"], 2);
  EXPECT_EQ(ca.size(), 4u);

  TermCounts cb = Counts(Tokens("a cat"));
  std::vector<TermCounts> docs = {ca, cb, {}};
  TermCounts df = DocumentFrequency(docs);
  EXPECT_EQ(df["cat"], 2);
  EXPECT_EQ(df["the"], 1);
  EXPECT_EQ(df["a"], 1);
  EXPECT_EQ(df.count("dog"), 0u);
}

TEST(Unique, DropsEmptyAndRepeats) {
  Strings in = {"b", "", "a", "b", "", "c", "a"};
  EXPECT_EQ(Unique(in), (Strings{"b", "a", "c"}));
}

}  // namespace
}  // namespace kestrune::retrieval
