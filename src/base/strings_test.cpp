/*
 * Checks the byte-level results of the string functions against literal expected values: decoding
 * and encoding, white space, trimming, cutting, splitting, searching, case folding and building.
 * Wide topics run a local table of cases through a loop, and a failed expectation there prints its
 * input and lets the remaining rows run. The tests share no state, so they can run in whatever
 * order. Views returned by the functions stay valid because their arguments are string literals,
 * which live as long as the program. One sweep over two whole Unicode planes backs the hand-picked
 * folding cases.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::strings {
namespace {

using namespace std::string_view_literals;
using Strs = std::vector<std::string>;

TEST(StringsUTF8, DecodeRuneRejectsInvalidForms) {
  // The inputs are built from plain literals, whose length stops at the first NUL, so a row with a
  // NUL byte inside needs the sv suffix.
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xEF\xBF\xBD", kRuneError, 3},      // a real U+FFFD is three bytes
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong '/'
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xED\xBF\xBF", kRuneError, 1},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xF0\x9F\x98", kRuneError, 1},  // truncated
      {"\xE2\x28\xA1", kRuneError, 1},  // bad continuation
      {"", kRuneError, 0},
  };
  // Rune and size have to be checked together: a genuine U+FFFD and a bad byte give the same rune
  // and differ in size, 3 against 1. For a valid row, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
  // The position counts bytes: 2 skips 'a' and 'b' and lands on the lead byte E2. A position
  // beyond the end is allowed and gives size 0, which is what ends a decoding loop.
  EXPECT_EQ(DecodeRune("ab\xE2\x82\xAC", 2).rune, U'\u20AC');
  EXPECT_EQ(DecodeRune("ab", 5).size, 0u);
}

TEST(StringsUTF8, DecodeLastRune) {
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").rune, U'\u20AC');
  EXPECT_EQ(DecodeLastRune("a\xE2\x82\xAC").size, 3u);
  // A truncated sequence at the end gives up its last byte alone, not both, so walking backwards
  // over it takes two steps.
  EXPECT_EQ(DecodeLastRune("\xE2\x82").size, 1u);
  EXPECT_EQ(DecodeLastRune("\xE2\x82").rune, kRuneError);
  // A UTF-8 sequence has at most four bytes, and the last four here are all continuation bytes
  // with no lead, so the result is one bad byte and 'a' is left alone.
  EXPECT_EQ(DecodeLastRune("a\x80\x80\x80\x80").size, 1u);
  EXPECT_EQ(DecodeLastRune("").size, 0u);
}

TEST(StringsUTF8, EncodeValidateCount) {
  EXPECT_EQ(EncodeRune(U'\u20AC'), "\xE2\x82\xAC");
  EXPECT_EQ(EncodeRune(U'\U0010FFFF'), "\xF4\x8F\xBF\xBF");
  // The casts are needed because C++ does not accept a surrogate or a value past U+10FFFF as a
  // character escape. Both encode as the three bytes of U+FFFD.
  EXPECT_EQ(EncodeRune(static_cast<char32_t>(0xD800)), "\xEF\xBF\xBD");
  EXPECT_EQ(EncodeRune(static_cast<char32_t>(0x110000)), "\xEF\xBF\xBD");
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("a\xED\xA0\x80"));
  EXPECT_FALSE(ValidUTF8("\xC3"));
  // Four runes in eight bytes: 'h' (1), U+00E9 (2), the stray FF (1) and the emoji (4).
  EXPECT_EQ(RuneCount("h\xC3\xA9\xFF\xF0\x9F\x98\x80"), 4u);
}

// One replacement stands for a whole run of bad bytes: C0 AF between two valid runes gives a
// single copy, and so do the five bytes starting with F8. A U+FFFD that is properly encoded in the
// input is valid text and survives even when the replacement is "X".
TEST(StringsUTF8, ToValidUTF8) {
  struct Case {
    std::string_view in, repl, want;
  } cases[] = {
      {"", "\uFFFD", ""},
      {"abc", "\uFFFD", "abc"},
      {"a\xFF"
       "b",
       "\uFFFD", "a\uFFFDb"},
      {"a\xFF"
       "b\uFFFD",
       "X", "aXb\uFFFD"},
      {"a\u263A\xFF"
       "b\u263A\xC0\xAF"
       "c\u263A\xFF",
       "", "a\u263Ab\u263Ac\u263A"},
      {"a\u263A\xFF"
       "b\u263A\xC0\xAF"
       "c\u263A\xFF",
       "\u65E5\u672C\u8A9E", "a\u263A\u65E5\u672C\u8A9Eb\u263A\u65E5\u672C\u8A9Ec\u263A\u65E5\u672C\u8A9E"},
      {"\xE0\x80\xAF", "\uFFFD", "\uFFFD"},
      {"\xED\xA0\x80", "abc", "abc"},
      {"\xF8\x80\x80\x80\xAF", "\uFFFD", "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in, c.repl), c.want) << testing::PrintToString(c.in);
}

TEST(StringsUnicode, IsSpaceIsGosSet) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // Near misses: U+200B directly follows the last space of the U+2000 to U+200A range. U+FFFD must
  // not count either, since invalid bytes decode to it and trimming would otherwise eat them.
  for (char32_t r : {U'a', U'\0', U'\u001C', U'\u200B', U'\u180E', U'\uFEFF', U'\u0300', kRuneError}) {
    // The cast prints the code point as a number; C++20 deletes stream output of char32_t to a
    // narrow stream.
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(StringsTrim, TrimSpaceUsesUnicodeSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n x\t\t\r\r\n\n ", "x"},
      {"\u00A0 \t\n x\u3000\u0085", "x"},
      {"\u2000 \t\r\n x\t\t\r\r\ny\n \u3000", "x\t\t\r\r\ny"},
      {" \u2028x\u2029 ", "x"},
      {"\u200B x \u200B", "\u200B x \u200B"},  // zero width space is not white space
      {"1 \t\r\n2", "1 \t\r\n2"},
      {" x\xFF ", "x\xFF"},
      {"\xFF \t", "\xFF"},
      {" \u00A0 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_EQ(Trimmed(c.in), c.want) << testing::PrintToString(c.in);
    // A text is blank exactly when trimming leaves nothing, so the expected trim result also gives
    // the expected answer here, the empty input included.
    EXPECT_EQ(IsBlank(c.in), c.want.empty()) << testing::PrintToString(c.in);
  }
}

TEST(StringsTrim, CutsetsAffixesAndFuncs) {
  EXPECT_EQ(Trim("\u00A1\u00A1\u00A1Hello, Gophers!!!", "!\u00A1"), "Hello, Gophers");
  EXPECT_EQ(TrimLeft("\u00A1\u00A1\u00A1Hello, Gophers!!!", "!\u00A1"), "Hello, Gophers!!!");
  EXPECT_EQ(TrimRight("\u00A1\u00A1\u00A1Hello, Gophers!!!", "!\u00A1"), "\u00A1\u00A1\u00A1Hello, Gophers");
  EXPECT_EQ(Trim("xxaxx", ""), "xxaxx");
  EXPECT_EQ(Trim("abba", "ab"), "");
  // FF and FE both decode to U+FFFD, so the single byte in the cutset removes the two different
  // bytes.
  EXPECT_EQ(TrimLeft("\xFF\xFE"
                     "a",
                     "\xFF"),
            "a");  // an invalid cutset byte stands for any invalid byte
  EXPECT_EQ(TrimPrefix("prefix-rest", "prefix-"), "rest");
  EXPECT_EQ(TrimPrefix("rest", "prefix-"), "rest");
  EXPECT_EQ(TrimSuffix("a.go.go", ".go"), "a.go");
  auto digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  EXPECT_EQ(TrimFunc("123abc456", digit), "abc");
  EXPECT_EQ(TrimLeftFunc("123abc456", digit), "abc456");
  EXPECT_EQ(TrimRightFunc("123abc456", digit), "123abc");
  EXPECT_EQ(TrimFunc("123", digit), "");
  // After dropping '9', the backward walk has to take E2 82 AC as one rune and keep it whole;
  // testing single bytes could cut the euro sign apart.
  EXPECT_EQ(TrimRightFunc("ab\u20AC9", digit), "ab\u20AC");
}

TEST(StringsCut, CutAndAffixes) {
  struct Case {
    std::string_view s, sep, before, after;
    bool found;
  } cases[] = {
      {"Gopher", "Go", "", "pher", true}, {"Gopher", "ph", "Go", "er", true},
      {"Gopher", "er", "Goph", "", true}, {"Gopher", "Badger", "Gopher", "", false},
      {"k=v=w", "=", "k", "v=w", true},   {"", "", "", "", true},
  };
  // An empty separator is found at offset 0, even in an empty text. When the separator is absent
  // the whole text ends up in before, so callers that ignore found still get their input.
  for (const auto& c : cases) {
    CutResult r = Cut(c.s, c.sep);
    EXPECT_EQ(r.before, c.before) << c.s << " / " << c.sep;
    EXPECT_EQ(r.after, c.after) << c.s << " / " << c.sep;
    EXPECT_EQ(r.found, c.found) << c.s << " / " << c.sep;
  }
  EXPECT_EQ(CutPrefix("Gopher", "Go").rest, "pher");
  EXPECT_TRUE(CutPrefix("Gopher", "Go").found);
  EXPECT_EQ(CutPrefix("Gopher", "ph").rest, "Gopher");
  EXPECT_FALSE(CutPrefix("Gopher", "ph").found);
  EXPECT_EQ(CutSuffix("Gopher", "er").rest, "Goph");
  EXPECT_FALSE(CutSuffix("Gopher", "Go").found);
}

// With a non-empty separator and no limit there is one piece more than there are separators, so
// "1,,2," with three commas gives four pieces, two of them empty. An empty text gives one empty
// piece with a non-empty separator but none with an empty one. A limit of 2 allows one cut and
// leaves the rest unsplit.
TEST(StringsSplit, SplitAndSplitN) {
  struct Case {
    std::string_view s, sep;
    ptrdiff_t n;
    Strs want;
  } cases[] = {
      {"a,b,c", ",", -1, {"a", "b", "c"}},
      {"a man a plan a canal panama", "a ", -1, {"", "man ", "plan ", "canal panama"}},
      {" xyz ", "", -1, {" ", "x", "y", "z", " "}},
      {"", "Bernardo O'Higgins", -1, {""}},
      {"", "", -1, {}},
      {"a,b,c,d", ",", 2, {"a", "b,c,d"}},
      {"a,b,c,d", ",", 0, {}},
      {"a,b,c,d", ",", 1, {"a,b,c,d"}},
      {"a,b,c,d", ",", 10, {"a", "b", "c", "d"}},
      {"abcd", "", 2, {"a", "bcd"}},
      {"\u263A\xFF\u263B", "", -1, {"\u263A", "\xFF", "\u263B"}},
      {"1,,2,", ",", -1, {"1", "", "2", ""}},
      {",", ",", -1, {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitN(c.s, c.sep, c.n), c.want) << c.s << " / " << c.sep << " / " << c.n;
    // Split has no limit argument, so it is comparable only on the rows that ask for all pieces.
    if (c.n == -1) {
      EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
    }
  }
  // Since the separators stay attached, putting the pieces end to end gives back the input.
  EXPECT_EQ(SplitAfter("a,b,c", ","), (Strs{"a,", "b,", "c"}));
  EXPECT_EQ(SplitAfterN("a,b,c", ",", 2), (Strs{"a,", "b,c"}));
}

// Unlike Split, runs of separators never yield empty pieces, at the ends or in the middle. An
// invalid byte is not white space and stays in its field unchanged.
TEST(StringsSplit, FieldsSplitsOnUnicodeSpace) {
  EXPECT_EQ(Fields("  foo bar  baz   "), (Strs{"foo", "bar", "baz"}));
  EXPECT_EQ(Fields(""), Strs{});
  EXPECT_EQ(Fields(" \t\n\u3000"), Strs{});
  EXPECT_EQ(Fields("\u00A0x\u3000y\u0085z\u200Bw"), (Strs{"x", "y", "z\u200Bw"}));
  EXPECT_EQ(Fields("a\xFF b"), (Strs{"a\xFF", "b"}));
  auto not_letter = [](char32_t r) { return !(r >= 'a' && r <= 'z'); };
  EXPECT_EQ(FieldsFunc("  foo1;bar2,baz3...", not_letter), (Strs{"foo", "bar", "baz"}));
  EXPECT_EQ(FieldsFunc("123", not_letter), Strs{});
}

TEST(StringsSplit, Join) {
  EXPECT_EQ(Join({"foo", "bar", "baz"}, ", "), "foo, bar, baz");
  EXPECT_EQ(Join(Strs{}, ","), "");
  EXPECT_EQ(Join(Strs{"a"}, ","), "a");
  // An empty element still gets its separators, hence the double slash.
  EXPECT_EQ(Join(std::vector<std::string_view>{"a", "", "b"}, "/"), "a//b");
}

TEST(StringsSearch, IndexFamily) {
  EXPECT_EQ(Index("chicken", "ken"), 4);
  EXPECT_EQ(Index("chicken", "dmr"), -1);
  EXPECT_EQ(Index("abc", ""), 0);
  EXPECT_EQ(LastIndex("go gopher", "go"), 3);
  EXPECT_EQ(LastIndex("go gopher", "rodent"), -1);
  EXPECT_EQ(LastIndex("abc", ""), 3);
  EXPECT_EQ(IndexByte("golang", 'l'), 2);
  EXPECT_EQ(LastIndexByte("golang", 'g'), 5);
  EXPECT_EQ(IndexRune("chicken", U'k'), 4);
  EXPECT_EQ(IndexRune("chicken", U'd'), -1);
  EXPECT_EQ(IndexRune("a\u20ACb", U'\u20AC'), 1);
  EXPECT_EQ(IndexRune("a\xFF"
                      "b",
                      kRuneError),
            1);  // invalid bytes count as U+FFFD
  // A surrogate is never found, although it encodes as U+FFFD; searching for U+FFFD itself does
  // match invalid bytes, as above.
  EXPECT_EQ(IndexRune("abc", static_cast<char32_t>(0xD800)), -1);
  EXPECT_EQ(IndexAny("golang", "y"), -1);
  EXPECT_EQ(IndexAny("chicken", "kmr"), 4);
  EXPECT_EQ(IndexAny("a\u00E9b", "\u00E9"), 1);
  // The argument is a set of runes: the last 'g' or 'o' is the 'o' at byte 4, whereas LastIndex
  // looks for "go" as a whole and finds it at 3.
  EXPECT_EQ(LastIndexAny("go gopher", "go"), 4);
  EXPECT_EQ(LastIndexAny("go gopher", ""), -1);
  EXPECT_TRUE(ContainsAny("failure", "u & i"));
  EXPECT_FALSE(ContainsAny("foo", ""));
  EXPECT_FALSE(ContainsAny("", ""));
  EXPECT_TRUE(Contains("seafood", "foo"));
  EXPECT_TRUE(Contains("", ""));
  EXPECT_TRUE(ContainsRune("aardvark", U'v'));
  EXPECT_EQ(IndexFunc("Hello, \u4E16\u754C", [](char32_t r) { return r > 0x4000; }), 7);
  EXPECT_EQ(Count("cheese", "e"), 3u);
  // An empty substring matches before each of the four runes and once at the end.
  EXPECT_EQ(Count("five", ""), 5u);
  EXPECT_EQ(Count("aaaa", "aa"), 2u);
  EXPECT_TRUE(HasPrefix("Gopher", "Go"));
  EXPECT_FALSE(HasSuffix("Amigo", "Ami"));
  EXPECT_EQ(Compare("a", "b"), -1);
  EXPECT_EQ(Compare("b", "a"), 1);
  EXPECT_EQ(Compare("a", "a"), 0);
}

TEST(StringsCase, EqualFoldIsSimpleFolding) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Go", "GO", true},
      {"abc", "ABC", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"K", "\u212A", true},  // KELVIN SIGN
      {"k", "\u212A", true},
      {"s", "\u017F", true},       // LATIN SMALL LETTER LONG S
      {"\u03C3", "\u03C2", true},  // sigma and final sigma
      {"\u03A3", "\u03C2", true},
      {"\u01C4", "\u01C5", true},  // DŽ and its title case Dž
      {"\u00DF", "\u1E9E", true},  // ß and capital ẞ
      {"\u00DF", "SS", false},     // no full folding
      {"stra\u00DFe", "STRASSE", false},
      {"\u0130", "i", false},  // Turkish dotted capital I folds only in Turkic rules
      {"\u0131", "I", false},
      {"\u00E9", "\u00C9", true},
      {"\u13B0", "\uAB80", true},  // Cherokee: upper case comes first
      {"\xFF", "\xFE", true},      // both decode to U+FFFD, as in Go
      {"a\xFF", "A", false},
  };
  // Folding must be symmetric, so each pair runs both ways, and the fold keys must agree on the
  // unequal rows too. Byte length is no shortcut: "k" has one byte and its match U+212A has three.
  // Nor is lower-casing: U+0130 lower-cases to "i" yet does not fold to it.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
    EXPECT_EQ(FoldKey(c.a) == FoldKey(c.b), c.want) << "fold keys of " << c.a << " vs " << c.b;
  }
}

TEST(StringsCase, SimpleFoldWalksOrbits) {
  // Each list is an orbit in SimpleFold order.
  std::vector<std::u32string> orbits = {
      U"Aa",
      U"\u03B4\u0394",
      U"Kk\u212A",
      U"Ss\u017F",
      U"\u03C1\u03F1\u03A1",
      U"\u0345\u0399\u03B9\u1FBE",
      U"\u0130",
      U"\u0131",
      U"\u13B0\uAB80",
  };
  for (const auto& orbit : orbits) {
    for (size_t i = 0; i < orbit.size(); ++i) {
      // The modulo wraps the last rune back to the first: K goes to k, k to U+212A, U+212A to K.
      // In a one-rune orbit the rune must map to itself.
      EXPECT_EQ(static_cast<uint32_t>(SimpleFold(orbit[i])),
                static_cast<uint32_t>(orbit[(i + 1) % orbit.size()]))
          << "from U+" << std::hex << static_cast<uint32_t>(orbit[i]);
    }
  }
}

TEST(StringsCase, FoldKeysAreEqualExactlyWhenEqualFoldHolds) {
  // Each rune of the planes with case beside the next one in its orbit, its upper and
  // lower case and its neighbour, as one-rune texts and inside a longer text.
  for (char32_t r = 0; r < 0x20000; ++r) {
    // Surrogates would all encode as U+FFFD and so compare equal to one another, testing nothing.
    if (r >= 0xD800 && r < 0xE000) continue;
    const std::string a = EncodeRune(r);
    // The first three candidates mostly give equal pairs, while the neighbour mostly gives unequal
    // ones, so both directions of the rule are tried. For 'A' they are 'a', 'A', 'a' and 'B'.
    for (char32_t other : {SimpleFold(r), ToUpperRune(r), ToLowerRune(r), char32_t(r + 1)}) {
      const std::string b = EncodeRune(other);
      // ASSERT ends the test at the first mismatch; the loops make about a million comparisons,
      // and a broken table could otherwise flood the log.
      ASSERT_EQ(FoldKey(a) == FoldKey(b), EqualFold(a, b)) << std::hex << uint32_t(r) << " " << uint32_t(other);
      ASSERT_EQ(FoldKey("x" + a + "Y") == FoldKey("X" + b + "y"), EqualFold("x" + a + "Y", "X" + b + "y"));
    }
  }
}

TEST(StringsCase, ToLowerToUpperPerRune) {
  EXPECT_EQ(ToUpper("hello, world!"), "HELLO, WORLD!");
  EXPECT_EQ(ToLower("Gopher"), "gopher");
  // Mapping looks at one rune at a time, so a capital sigma at the end of a word becomes U+03C3,
  // not the final form U+03C2.
  EXPECT_EQ(ToLower("\u00C0\u00C9\u00CE \u0394\u03A3"), "\u00E0\u00E9\u00EE \u03B4\u03C3");
  EXPECT_EQ(ToUpper("\u01C6"), "\u01C4");
  EXPECT_EQ(ToUpper("\u00DF"), "\u00DF");  // no single-rune upper case
  // Case mapping is not reversible: U+0130 lowers to "i" and U+0131 raises to "I", and neither can
  // be recovered from the result.
  EXPECT_EQ(ToLower("\u0130"), "i");
  EXPECT_EQ(ToUpper("\u0131"), "I");
  EXPECT_EQ(ToLower("\u212A"), "k");
  EXPECT_EQ(ToLower("A\xFF"
                    "B"),
            "a\uFFFDb");
  EXPECT_EQ(ToUpper("\u4E16\u754C"), "\u4E16\u754C");
}

TEST(StringsBuild, ReplaceRepeatMap) {
  EXPECT_EQ(Replace("oink oink oink", "k", "ky", 2), "oinky oinky oink");
  EXPECT_EQ(Replace("oink oink oink", "oink", "moo", -1), "moo moo moo");
  EXPECT_EQ(Replace("abc", "", "-", -1), "-a-b-c-");
  // The limit counts insertions for an empty match: one before 'a', one before 'b', then the rest
  // is copied as it is.
  EXPECT_EQ(Replace("abc", "", "-", 2), "-a-bc");
  EXPECT_EQ(Replace("\u263A\u263B", "", "<>", -1), "<>\u263A<>\u263B<>");
  EXPECT_EQ(Replace("abc", "x", "y", -1), "abc");
  EXPECT_EQ(Replace("abc", "b", "y", 0), "abc");
  // Replaced text is not searched again; each of the three original letters becomes two, giving
  // six.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(Repeat("na", 3), "nanana");
  EXPECT_EQ(Repeat("x", 0), "");
  auto drop_vowels = [](char32_t r) {
    // The drop marker is 0xFFFFFFFF, far above the largest code point, so it cannot clash with a
    // real mapping result.
    return std::u32string_view(U"aeiou").find(r) != std::u32string_view::npos ? kDropRune : r;
  };
  EXPECT_EQ(Map(drop_vowels, "education"), "dctn");
}

}  // namespace
}  // namespace kestrune::strings
