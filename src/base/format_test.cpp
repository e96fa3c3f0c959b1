/*
 * Pins down the text that Quote, Sprintf, SprintfArgs and Errorf produce, with Go's fmt output as
 * the yardstick. The table tests run each call while building an array of got and want pairs, then
 * compare them in one loop, so a failing row does not hide the rows after it. One test feeds
 * random formats to SprintfArgs and checks only that it survives and that its output stays
 * bounded. The Errorf tests look at the message and also at the causes that %w attaches, which Is,
 * As, Unwrap and Causes then reach. The tests share the two small structs below but no mutable
 * state.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrune {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// An operand of a user-defined type. Its qualified name, anonymous namespace included, is part of
// an expected string in the last Errorf test, so renaming or moving the struct changes that
// result.
struct Point {
  int x = 0, y = 0;
  // Formatting a Point ends up here and calls Sprintf again, so the formatter has to cope with
  // being re-entered while an outer call is still building its output.
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

// Typed payload for Error::WithDetail. The tests look it up again by its type with
// As<PathDetail>().
struct PathDetail {
  std::string path;
};

TEST(Quote, MatchesStrconvQuote) {
  struct Case {
    // The sv suffix keeps the literal's full length, so the row starting with a zero byte really
    // tests four bytes. A plain const char* conversion would stop at the zero and test an empty
    // string.
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {""sv, R"("")"sv},
      {"abc"sv, R"("abc")"sv},
      {"a\"b\\c"sv, R"("a\"b\\c")"sv},
      {"'"sv, R"("'")"sv},
      {"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
      {"\0\x01\x1f\x7f"sv, R"("\x00\x01\x1f\x7f")"sv},
      {"\xff"sv, R"("\xff")"sv},
      {"a\xc3("sv, R"("a\xc3(")"sv},
      {"\xe2\x82"sv, R"("\xe2\x82")"sv},              // truncated sequence: each byte alone
      {"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},      // surrogate
      {"\xc0\x80"sv, R"("\xc0\x80")"sv},              // overlong
      {"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},  // beyond U+10FFFF
      {"\u00a0"sv, R"("\u00a0")"sv},
      {"\u2028\u2029"sv, R"("\u2028\u2029")"sv},
      {"\ufeffx"sv, R"("\ufeffx")"sv},
      {"\u200b"sv, R"("\u200b")"sv},
      {"\u0085"sv, R"("\u0085")"sv},
      {"\u00ad"sv, R"("\u00ad")"sv},
      {"\u0378"sv, R"("\u0378")"sv},  // unassigned
      {"\ue000"sv, R"("\ue000")"sv},  // private use
      {"\U000f0000"sv, R"("\U000f0000")"sv},
      {"\U0010ffff"sv, R"("\U0010ffff")"sv},
      {"\u3000"sv, R"("\u3000")"sv},  // ideographic space
      {"h\u00e9llo, \u4e16\u754c"sv, "\"h\u00e9llo, \u4e16\u754c\""sv},
      {"\U0001f600\u2764\ufe0f"sv, "\"\U0001f600\u2764\ufe0f\""sv},
      {"e\u0301"sv, "\"e\u0301\""sv},  // combining mark
      {"\ufffd"sv, "\"\ufffd\""sv},    // a real U+FFFD is printable
  };
  // The expected text is streamed as well because rows have no names; it shows which one failed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Width and precision count runes for %s and %q: one three-byte rune under %4s gets three spaces,
// and each invalid byte counts as one rune. For %x the precision cuts input bytes before encoding,
// so %.2x of hello gives 6865, not two hex digits. The 0 flag pads strings with spaces, not zeros.
TEST(Sprintf, StringsAndQuoting) {
  struct Case {
    // Owns its text, since each Sprintf result is a temporary; want can be a view because it
    // points at literals, which live as long as the program.
    std::string got;
    std::string_view want;
  } cases[] = {
      {Sprintf("%-8s|", "ab"), "ab      |"},
      {Sprintf("%8s|", "ab"), "      ab|"},
      {Sprintf("%4s|", "\u4e16"), "   \u4e16|"},  // width counts runes
      {Sprintf("%.1s", "\u4e16\u754c"), "\u4e16"},
      {Sprintf("%.2s", "\xff\xfe" "abc"), "\xff\xfe"},
      {Sprintf("%05s|%06q|%06x", "ab", "ab", "ab"), R"(   ab|  "ab"|  6162)"},
      {Sprintf("%s", std::string("a\0b", 3)), std::string_view("a\0b", 3)},
      {Sprintf("%q", ""), R"("")"},
      {Sprintf("%q", "a\nb\u00a0"), R"("a\nb\u00a0")"},
      {Sprintf("%10q|", "ab"), R"(      "ab"|)"},
      {Sprintf("%-6q|", "ab"), R"("ab"  |)"},
      {Sprintf("%.2q", "hello"), R"("he")"},
      {Sprintf("%#q", "ab"), "`ab`"},
      {Sprintf("%#q", "a`b"), R"("a`b")"},
      {Sprintf("%+q", "\u4e16\U0001f600"), R"("\u4e16\U0001f600")"},
      {Sprintf("%#v", "x\"y"), R"("x\"y")"},
      {Sprintf("%x", "hello"), "68656c6c6f"},
      {Sprintf("%X", "hi"), "6869"},
      {Sprintf("% x", "hi!"), "68 69 21"},
      {Sprintf("%#x", "hi"), "0x6869"},
      {Sprintf("%# X", "hi"), "0X68 0X69"},
      {Sprintf("%.2x", "hello"), "6865"},
      {Sprintf("%6x|", "hi"), "  6869|"},
      {Sprintf("%-6x|", "hi"), "6869  |"},
      {Sprintf("%4x|", ""), "    |"},
      {Sprintf("%x", std::vector<uint8_t>{0xde, 0xad, 0x01}), "dead01"},
      {Sprintf("% X", std::vector<uint8_t>{0xde, 0xad}), "DE AD"},
      {Sprintf("%s", std::vector<uint8_t>{'h', 'i'}), "hi"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%#v", std::vector<uint8_t>{1, 255}), "[]byte{0x1, 0xff}"},
      {Sprintf("%x", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\x0f\xf0"), 2)), "0ff0"},
      {Sprintf("%x|%v", std::vector<std::byte>{std::byte{0xab}, std::byte{1}}, std::vector<std::byte>{std::byte{2}}),
       "ab01|[2]"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5%|%d", 1), "%|1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A precision switches zero padding off: %08.3d of 7 gives five spaces and 007. The sign counts
// towards the width, so %+05d of 42 is +0042. Hex of a negative number is a sign and a magnitude,
// not two's complement, and the minimum int64 matters there because its magnitude, 2^63, does not
// fit in int64. Code points that are out of range or surrogates print as U+FFFD under %c.
TEST(Sprintf, Integers) {
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {Sprintf("%d", 42), "42"},
      {Sprintf("%+d|%+d|% d", 5, -5, 5), "+5|-5| 5"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%-05d|", 42), "42   |"},
      {Sprintf("%+05d", 42), "+0042"},
      {Sprintf("%.3d|%8.3d|%08.3d", 7, -7, 7), "007|    -007|     007"},
      {Sprintf("%.0d|%3.0d|", 0, 0), "|   |"},
      {Sprintf("%x|%X|%#x|%08x", 255, 255, 255, 255), "ff|FF|0xff|000000ff"},
      {Sprintf("%x|%X", -255, -1), "-ff|-1"},
      {Sprintf("%#X", 255), "0XFF"},
      {Sprintf("%o|%#o|%O|%b|%#b", 8, 8, 8, 5, 5), "10|010|0o10|101|0b101"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%x", std::numeric_limits<int64_t>::min()), "-8000000000000000"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v|%d", uint8_t{200}, int8_t{-3}), "200|-3"},
      {Sprintf("%#v|%#v", 10u, 10), "0xa|10"},
      {Sprintf("%c|%c|%c", 65, 0x4e16, 0x1f600), "A|\u4e16|\U0001f600"},
      {Sprintf("%c|%c|%c", -1, 0x110000, 0xd800), "\ufffd|\ufffd|\ufffd"},
      {Sprintf("%3c|%-3c|", 'x', 'x'), "  x|x  |"},
      {Sprintf("%q", 'a'), "'a'"},
      {Sprintf("%q|%q|%q", '\'', '"', '\n'), R"('\''|'"'|'\n')"},
      {Sprintf("%q|%+q", 0x4e16, 0x4e16), "'\u4e16'|'\\u4e16'"},
      {Sprintf("%q|%q", 0x1f600, 0x7f), "'\U0001f600'|'\\x7f'"},
      {Sprintf("%5q|", 'a'), "  'a'|"},
      {Sprintf("%U|%U|%#U", 0x41, 0x1f600, 'x'), "U+0041|U+1F600|U+0078 'x'"},
      {Sprintf("%#U", 0x2028), "U+2028"},
      {Sprintf("%.6U", 0x41), "U+000041"},
      {Sprintf("%v", 'a'), "97"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 123456789.0), "1.23456789e+08"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 1e20), "1e+20"},
      {Sprintf("%v", 3.14), "3.14"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%v|%v", 0.0, -0.0), "0|-0"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", 1e100), "1e+100"},
      {Sprintf("%v", 5e-324), "5e-324"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", static_cast<double>(0.1f)), "0.10000000149011612"},
      {Sprintf("%v|%v|%v", inf, -inf, nan), "+Inf|-Inf|NaN"},
      {Sprintf("%f|%+f|% f", nan, nan, nan), "NaN|+NaN| NaN"},
      {Sprintf("%06f|%-6v|", inf, -inf), "  +Inf|-Inf  |"},
      {Sprintf("%g|%g|%g", 1e6, 100000.0, 0.00001234), "1e+06|100000|1.234e-05"},
      {Sprintf("%G|%G", 1e-7, 2.5), "1E-07|2.5"},
      {Sprintf("%.3g|%.3g|%.10g|%.0g", 1234.5678, 0.0001234, 1.5, 123.0), "1.23e+03|0.000123|1.5|1e+02"},
      {Sprintf("%e|%E|%.2e|%.0e", 1234.5678, 1234.5678, 0.0, 15.0), "1.234568e+03|1.234568E+03|0.00e+00|2e+01"},
      {Sprintf("%e", 1e-300), "1.000000e-300"},
      {Sprintf("%f|%F|%.2f|%.0f", 3.0, 3.0, 3.14159, 2.5), "3.000000|3.000000|3.14|2"},
      {Sprintf("%.0f|%.2f|%.1f|%.2f", 3.5, 0.125, 0.25, 1.005), "4|0.12|0.2|1.00"},
      {Sprintf("%5.2f|", 3.14159), " 3.14|"},
      {Sprintf("%08.3f|%08.3f", 3.14159, -3.14159), "0003.142|-003.142"},
      {Sprintf("%-8.2f|%+.1f|% .1f|%+08.2f", 1.5, 2.0, 2.0, 1.5), "1.50    |+2.0| 2.0|+0001.50"},
      {Sprintf("%f", -0.0), "-0.000000"},
      {Sprintf("%.2f", 1e20), "100000000000000000000.00"},
      {Sprintf("%#g|%#.0f|%#.3g|%#v", 1.0, 1.0, 2.0, 1.0), "1.00000|1.|2.00|1"},
      {Sprintf("%x|%X|%.1x", 1.0, 3.0, 1.96875), "0x1p+00|0X1.8P+01|0x1.0p+01"},
      {Sprintf("%x", 0.0), "0x0p+00"},
      {Sprintf("%b", 1.0), "4503599627370496p-52"},
      {Sprintf("%v|%.2f", 1.5f, 1.5f), "1.5|1.50"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Verbs, widths and mismatch reports apply to each element of a list, not to the list as a whole:
// %3s pads a, b and c separately. An explicit index also moves the position for what follows, so
// %[1]d %d prints operands one and two. Each star takes an operand ahead of the value, and a
// negative width taken this way means left alignment: -5 with 42 gives 42 and three spaces.
TEST(Sprintf, ValuesOfEachKind) {
  const Error boom = Error::New("boom");
  // A default-constructed Error is the nil error; %v prints it as <nil>, while %s and %d report it
  // as a mismatch.
  const Error none;
  const std::vector<std::string> letters = {"a", "b", "c"};
  // Listed out of order on purpose: std::map iterates by key, so a comes first in the output.
  const std::map<std::string, int> counts = {{"b", 2}, {"a", 1}};
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {Sprintf("%v|%t|%5t|%-6v|", true, false, true, false), "true|false| true|false |"},
      {Sprintf("%v|%s|%q|%x", boom, boom, boom, boom), R"(boom|boom|"boom"|626f6f6d)"},
      {Sprintf("%8v|%-8s|", boom, boom), "    boom|boom    |"},
      {Sprintf("%v|%10v|", none, none), "<nil>|     <nil>|"},
      {Sprintf("%s|%d", none, none), "%!s(<nil>)|%!d(<nil>)"},
      {Sprintf("%v|%s", nullptr, nullptr), "<nil>|%!s(<nil>)"},
      {Sprintf("%w", boom), "boom"},  // outside Errorf, %w is %v
      {Sprintf("%v", letters), "[a b c]"},
      {Sprintf("%q", letters), R"(["a" "b" "c"])"},
      {Sprintf("%3s|", letters), "[  a   b   c]|"},
      {Sprintf("%#v", letters), R"([]string{"a", "b", "c"})"},
      {Sprintf("%v|%d|%x", std::vector<int>{1, 2}, std::vector<int>{}, std::vector<int>{10, 255}), "[1 2]|[]|[a ff]"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]"},
      {Sprintf("%v|%s|%d", std::vector<Error>{none, boom}, std::vector<Error>{none}, std::vector<Error>{none}),
       "[<nil> boom]|[<nil>]|[<nil>]"},
      {Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {Sprintf("%v", std::vector<double>{1e6, 0.5}), "[1e+06 0.5]"},
      {Sprintf("%v", std::vector<bool>{true, false}), "[true false]"},
      {Sprintf("%v", counts), "map[a:1 b:2]"},
      {Sprintf("%#v", counts), R"(map[string]int{"a":1, "b":2})"},
      {Sprintf("%v", std::map<int, std::vector<std::string>>{{2, {"x"}}, {1, {}}}), "map[1:[] 2:[x]]"},
      {Sprintf("%v|%d", std::optional<int>{}, std::optional<int>{5}), "<nil>|5"},
      {Sprintf("%v|%s|%q|%6v|", Point{1, 2}, Point{1, 2}, Point{1, 2}, Point{1, 2}), R"x((1,2)|(1,2)|"(1,2)"| (1,2)|)x"},
      {Sprintf("%v", std::vector<Point>{{1, 2}, {3, 4}}), "[(1,2) (3,4)]"},
      {Sprintf("%T|%T|%T|%T|%T", 3, "x", letters, counts, nullptr), "int|string|[]string|map[string]int|<nil>"},
      {Sprintf("%T|%T|%T", int64_t{1}, 1.5f, boom), "int64|float32|error"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %d", 5, 6), "5 6"},
      {Sprintf("%[2]*[1]d|", 12, 5), "   12|"},
      {Sprintf("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42), "   42|42   |42   |"},
      {Sprintf("%.*f|%*.*f|", 2, 3.14159, 7, 1, 3.14159), "3.14|    3.1|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A bad format never throws or fails; the problem is written into the output, with the operand's
// type and value where there is one. A width still applies inside the report, so %5z of 3 pads the
// 3 itself. A rejected width or precision operand is still consumed: %*d with x and 42 reports
// BADWIDTH and then prints 42. Leftover operands are listed as EXTRA, but not in the rows that use
// an explicit index.
TEST(Sprintf, MismatchesPrintLikeGo) {
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%c", "x"), "%!c(string=x)"},
      {Sprintf("%s", uint8_t{7}), "%!s(uint8=7)"},
      {Sprintf("%s", int64_t{7}), "%!s(int64=7)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%5z", 3), "%!z(int=    3)"},
      {Sprintf("%p", 3), "%!p(int=3)"},
      {Sprintf("%\xc3\xa9", 3), "%!\xc3\xa9(int=3)"},
      {Sprintf("%\xff", 3), "%!\ufffd(int=3)"},
      {Sprintf("%d", Error::New("e")), "%!d(error=e)"},
      {Sprintf("%d", std::vector<int>{1}) + Sprintf("%d", std::vector<std::string>{"a", "b"}), "[1][%!d(string=a) %!d(string=b)]"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {Sprintf("%.2f|%-5d|", 1.0), "1.00|%!d(MISSING)|"},
      {Sprintf("hi", "x", 3), "hi%!(EXTRA string=x, int=3)"},
      {Sprintf("%d", 1, Error{}, std::vector<int>{2}), "1%!(EXTRA <nil>, []int=[2])"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%-"), "abc%!(NOVERB)"},
      {Sprintf("%5.", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[0]d|%[x]d", 1), "%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", "x", 42), "%!(BADPREC)42"},
      {Sprintf("%*d", 10000000, 42), "%!(BADWIDTH)42"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, NeverCrashesOnArbitraryFormats) {
  // The fixed seed and the standard's exact definition of mt19937 make every run try the same
  // formats, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  // Fragments of valid syntax, so that random joins often get deep into the parser: open brackets,
  // stars, indexes past the operands, cut-off UTF-8 and a width of 99999999, larger than the one
  // the table above expects to be refused.
  const std::string pieces[] = {"%", "%%", "d", "s", "v", "q", "x", "X", "w", "c", "f", "g", "e", "U", "T", "p",
                                "*", ".", "-", "+", "#", "0", " ", "[", "]", "1", "2", "9", "[1]", "[9]", "\xff",
                                "\xe4\xb8", "é", "a", "%!", "99999999", "%.*", "%[2]*"};
  const std::vector<std::string> list = {"a", "\xff"};
  const std::map<int, double> map = {{1, 1.5}};
  const Error err = Error::New("e");
  const Error none;
  const Point point{1, 2};
  // Covers the operand kinds with awkward values, among them a nil error, an invalid byte inside a
  // string and 2^63, which exceeds int64. The lists and errors are named locals that outlive this
  // array, so the operands stay valid however FormatArg holds them.
  const FormatArg args[] = {FormatArg(1),       FormatArg(-7),   FormatArg("s\n\xff"), FormatArg(2.5),
                            FormatArg(true),    FormatArg(err),  FormatArg(none),      FormatArg(nullptr),
                            FormatArg(list),    FormatArg(map),  FormatArg(point),   FormatArg(uint64_t{1} << 63),
                            FormatArg(-1e300),  FormatArg(0.0f), FormatArg(0x10ffff)};
  for (int iter = 0; iter < 20000; iter++) {
    std::string format;
    // Zero to eleven pieces, so the empty format is tried too. The longest piece has eight bytes,
    // which keeps a format within 88.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; k++) {
      // About one piece in four is a raw byte, zero included, to reach input the fragments do not
      // spell.
      if (rng() % 4 == 0) {
        format += static_cast<char>(rng() % 256);
      } else {
        format += pieces[rng() % std::size(pieces)];
      }
    }
    const size_t nargs = rng() % (std::size(args) + 1);
    // Picks a window that fits: with all 15 operands the only start is 0, and with none the start
    // may be 15, one past the end, which is valid for an empty span.
    const size_t first = rng() % (std::size(args) - nargs + 1);
    std::vector<Error> causes;
    // Odd rounds collect causes and even rounds pass null, so %w is tried both ways. The vector is
    // new in each round.
    std::string out = SprintfArgs(format, std::span<const FormatArg>(args + first, nargs), iter % 2 ? &causes : nullptr);
    // The 4 MiB limit catches a huge width or precision that gets honoured instead of refused.
    // ASSERT stops at the first bad format, and Quote makes its raw bytes readable.
    ASSERT_LT(out.size(), 4u << 20) << Quote(format);
  }
}

TEST(Errorf, WrapsCausesThroughLevelsAndSeveralW) {
  const Error sentinel = Error::New("not found");
  // The sentinel's text is not part of this message, so finding it later proves that the causes
  // are searched, not the text.
  const Error leaf = Error::WithDetail("open x: denied", PathDetail{"x"}, {sentinel});
  const Error one = Errorf("persist checkpoint turn %d: %w", 3, leaf);
  const Error two = Errorf("lock session file: %w", one);
  EXPECT_EQ(two.Text(), "lock session file: persist checkpoint turn 3: open x: denied");
  EXPECT_TRUE(two.Is(sentinel));
  EXPECT_TRUE(two.Is(leaf));
  EXPECT_TRUE(two.Is(one));
  // The detail sits two levels down, under one. ASSERT rather than EXPECT, because the next line
  // dereferences the pointer.
  ASSERT_NE(two.As<PathDetail>(), nullptr);
  EXPECT_EQ(two.As<PathDetail>()->path, "x");
  // Unwrap goes down a single level and hands back the same error, not one rebuilt with equal
  // text.
  EXPECT_TRUE(two.Unwrap().SameAs(one));

  const Error other = Error::New("other");
  const Error both = Errorf("%w; then %w", other, two);
  EXPECT_EQ(both.Text(), "other; then lock session file: persist checkpoint turn 3: open x: denied");
  EXPECT_TRUE(both.Is(other));
  // Reached only through the second %w, by way of two, one and leaf, so the search has to cover
  // every cause and not just the first.
  EXPECT_TRUE(both.Is(sentinel));
  EXPECT_NE(both.As<PathDetail>(), nullptr);
  // Counts direct causes only; the errors beneath two are not flattened into the list.
  EXPECT_EQ(both.Causes().size(), 2u);

  const Error again = Errorf("%[1]w %[1]w", other);
  EXPECT_EQ(again.Text(), "other other");
  // Two mentions print the text twice but add the cause once.
  EXPECT_EQ(again.Causes().size(), 1u) << "the same operand is one cause";
}

TEST(Errorf, OperandsThatAreNotErrors) {
  const Error plain = Errorf("bad %s: %d", "x", 2);
  EXPECT_EQ(plain.Text(), "bad x: 2");
  EXPECT_TRUE(plain.Causes().empty());

  // A %w operand that is not an error is reported in the text and leaves no cause behind.
  const Error str = Errorf("x: %w", "text");
  EXPECT_EQ(str.Text(), "x: %!w(string=text)");
  EXPECT_TRUE(str.Causes().empty());

  EXPECT_EQ(Errorf("x: %w", 3).Text(), "x: %!w(int=3)");
  const Error nil = Errorf("x: %w", Error{});
  // The nil error is treated as a mismatch here and must not be recorded as a cause; the result is
  // still an error.
  EXPECT_EQ(nil.Text(), "x: %!w(<nil>)");
  EXPECT_TRUE(nil.Causes().empty());
  EXPECT_TRUE(static_cast<bool>(nil)) << "Errorf always builds an error";
  EXPECT_EQ(Errorf("x: %w").Text(), "x: %!w(MISSING)");
  // Unlike %d above, %w reports the whole list as one mismatch instead of going through its
  // elements.
  EXPECT_EQ(Errorf("%w", std::vector<std::string>{"a"}).Text(), "%!w([]string=[a])");
  EXPECT_EQ(Errorf("%w", Point{1, 2}).Text(), "%!w(kestrune::(anonymous namespace)::Point=(1,2))");
}

}  // namespace
}  // namespace kestrune
