/*
 * Pins the JSON writer, parser and field getters to exact output text and error messages, mostly
 * through tables of input and wanted result. Successful writes mostly go through M, which unwraps
 * the result; tests of failures call Marshal or ParseJson directly and inspect the error. Calls
 * that return a bare Error read the other way round from has_value(): an Error is true when
 * something failed, so EXPECT_FALSE on such a call asserts success. The tests share only the
 * constant table of escape cases, so they can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/strings.h"

using namespace std::string_view_literals;

namespace kestrune {
namespace {

// A failed write is recorded without stopping the test, and the placeholder returned then fails
// the caller's comparison too. out.error() is read only when the expectation fails, since gtest
// evaluates the streamed message only then.
std::string M(const Json& v, MarshalOptions options = {}) {
  auto out = Marshal(v, options);
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out.value_or("<error>");
}

// Expected bytes are what Go's json.Marshal writes for the same string.
struct EscapeCase {
  // The views point at string literals, which outlive the table, so nothing here owns memory.
  std::string_view in;
  std::string_view html;   // default (SetEscapeHTML(true))
  std::string_view plain;  // SetEscapeHTML(false)
};

// Built once on first use and shared by two tests. The entry that begins with a NUL byte needs its
// sv suffix: built from a plain char pointer, the view would end at that NUL and the case would
// test an empty string.
const std::vector<EscapeCase>& EscapeCases() {
  static const std::vector<EscapeCase> cases = {
      {"plain / text", R"("plain / text")", R"("plain / text")"},
      {R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"back\\slash", R"("back\\slash")", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {"\x00\x01\x1f\x7f"sv, "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")", R"("a\u2028b\u2029c")"},
      {"é€😀 中文", "\"é€😀 中文\"", "\"é€😀 中文\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays as is
      {"a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // truncated sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\x80<", R"("\ufffd\ufffd\u003c")", R"("\ufffd\ufffd<")"},          // overlong form
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  return cases;
}

TEST(JsonMarshal, StringEscaping) {
  for (const auto& c : EscapeCases()) {
    EXPECT_EQ(M(Json(std::string(c.in))), c.html) << c.in;
    EXPECT_EQ(M(Json(std::string(c.in)), {.escape_html = false}), c.plain) << c.in;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(M(Json{{"<k>\xFF", 1}}), R"({"\u003ck\u003e\ufffd":1})");
}

// Plain text is copied in runs of 16 bytes: every escape lands right wherever it
// falls in a run, and AppendJsonString writes what Marshal writes after what the
// buffer held.
TEST(JsonMarshal, EscapesAnywhereInALongRun) {
  // Drops the surrounding quotes so the expected text can be set between padding; quoted must hold
  // at least the two quote characters.
  auto inner = [](std::string_view quoted) { return quoted.substr(1, quoted.size() - 2); };
  for (const auto& c : EscapeCases()) {
    // Leads 0 to 33 put the case at every offset of two 16-byte runs and at the start of a third:
    // lead 15 starts it on the last byte of the first run, lead 16 on the first byte of the
    // second. The 20 trailing bytes leave more than a full run after it, and 'y' is no
    // continuation byte, so a truncated sequence stays truncated.
    for (size_t lead = 0; lead < 34; ++lead) {
      std::string in = std::string(lead, 'x') + std::string(c.in) + std::string(20, 'y');
      for (bool html : {true, false}) {
        std::string want = "\"" + std::string(lead, 'x') + std::string(inner(html ? c.html : c.plain)) +
                           std::string(20, 'y') + "\"";
        // The buffer starts non-empty so that a call that overwrote it, rather than appending,
        // would fail the comparison.
        std::string out = "[";
        AppendJsonString(out, in, {.escape_html = html});
        EXPECT_EQ(out, "[" + want) << c.in << " at " << lead;
        EXPECT_EQ(M(Json(in), {.escape_html = html}), want) << c.in << " at " << lead;
      }
    }
  }
}

// Whatever bytes a string holds, the output parses back to the text with each invalid
// byte replaced by U+FFFD.
TEST(JsonMarshal, ArbitraryBytesRoundTrip) {
  static constexpr unsigned char kPool[] = {'a',  '"',  '\\', '<',  '&',  '\n', 0x00, 0x1F,
                                            0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xE0, 0xE2, 0xA8,
                                            0xED, 0xA0, 0xF0, 0x90, 0xF4, 0x8F, 0xFF, 0xA9};
  // A fixed seed with plain modulo repeats the same inputs on any standard library; the results of
  // the library's distributions may differ between implementations.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 11, so the empty string is covered as well.
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(kPool[rng() % sizeof kPool]);
    std::string want;
    for (size_t i = 0; i < s.size();) {
      const auto r = strings::DecodeRune(s, i);
      // The size tells the two meanings of kRuneError apart: an invalid byte decodes with size 1,
      // while a genuine U+FFFD takes three bytes and is copied through like any other character.
      want += r.rune == strings::kRuneError && r.size == 1 ? std::string("\uFFFD") : s.substr(i, r.size);
      i += r.size;
    }
    for (bool html : {true, false}) {
      const std::string out = M(Json(s), {.escape_html = html});
      EXPECT_TRUE(strings::ValidUTF8(out));
      auto back = ParseJson(out);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      // want is the same for both settings, because HTML escaping changes only the written form
      // and parsing undoes it.
      EXPECT_EQ(back->get<std::string>(), want);
    }
  }
}

// Long texts are escaped in blocks; escapes and multi-byte sequences that straddle
// a block's end come out as they do in a short text.
TEST(JsonMarshal, LongStringsAcrossBlocks) {
  // One piece is 15 bytes: 3 of ASCII, then 3, 3, 1, 1 and 4. Repeated 3000 times, it makes a text
  // of 45,000 bytes.
  const std::string piece = "ab<\u2028\xE4\xB8\xAD\xFF\n\xF0\x9F\x98\x80";
  // The literal is split because raw strings do not process \x escapes: the parts expected as
  // escapes are raw, the characters expected unchanged are ordinary literals.
  const std::string piece_html = R"(ab\u003c\u2028)"
                                 "\xE4\xB8\xAD"
                                 R"(\ufffd\n)"
                                 "\xF0\x9F\x98\x80";
  for (size_t lead : {0, 1, 2, 3}) {  // shifts every piece against the block boundaries
    std::string in(lead, 'x'), want = "\"" + std::string(lead, 'x');
    for (int i = 0; i < 3000; ++i) {
      in += piece;
      want += piece_html;
    }
    want += "\"";
    EXPECT_EQ(M(Json(in)), want) << lead;
  }
}

// The walk keeps its own stack, so nesting far beyond what recursion survives is fine.
TEST(JsonMarshal, DeepNesting) {
  Json v = 1;
  // Even steps wrap the value in an array and odd ones in an object, so the last step, 49999,
  // makes the outermost level an object.
  for (int i = 0; i < 50000; ++i) v = i % 2 == 0 ? Json::array({std::move(v)}) : Json{{"k", std::move(v)}};
  auto out = Marshal(v);
  ASSERT_TRUE(out.has_value());
  // Each of the 25000 arrays adds 2 bytes, [ and ], and each of the 25000 objects adds 6, {"k":}.
  // With the innermost 1 that is 200001 bytes.
  EXPECT_EQ(out->size(), 25000 * (2 + 6) + 1);
  EXPECT_EQ(out->substr(0, 8), R"({"k":[{")");
  auto indented = MarshalIndent(Json::array({Json::array({Json::object({{"a", 1}})})}), "", " ");
  EXPECT_EQ(indented.value(), "[\n [\n  {\n   \"a\": 1\n  }\n ]\n]");
}

TEST(JsonMarshal, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {1.2345e-10, "1.2345e-10"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e19, "12345678901234567000"},
      {123456789012345678901.0, "123456789012345680000"},
      {3e100, "3e+100"},
      {0.1, "0.1"},
      {100.0, "100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {123456789.123, "123456789.123"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // The table brackets both switches to exponent form: 1e-6 and 1e20 are written out in full, 1e-7
  // and 1e21 are not. Exponents carry no padding zero, whole doubles no ".0", and negative zero
  // keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(M(Json(c.in)), c.want) << c.want;

  // These limits need more digits than a double holds, so they come out right only if integers are
  // never routed through floating point.
  EXPECT_EQ(M(Json(std::numeric_limits<int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(M(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(M(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(M(Json::parse("[true,false,null,-7]")), "[true,false,null,-7]");
}

TEST(JsonMarshal, UnsupportedValuesFailAndLeaveOutputAlone) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {{std::nan(""), "json: unsupported value: NaN"},
               {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
               {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    // The bad value sits behind a valid one inside a nested array, so the failure comes in the
    // middle of the walk rather than at its first value.
    auto out = Marshal(Json{{"a", {1, c.in}}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.want);
  }
  std::string buf = "kept";
  // Member "a" precedes the NaN in "b", so text already produced for it must not remain in buf
  // after the failure.
  EXPECT_TRUE(MarshalAppend(buf, Json{{"a", "long text"}, {"b", std::nan("")}}));
  EXPECT_EQ(buf, "kept");
  EXPECT_FALSE(MarshalIndent(Json::array({std::nan("")}), "", "  ").has_value());
}

TEST(JsonMarshal, KeepsInsertionOrder) {
  const std::string doc = R"({"zeta":1,"alpha":{"y":[1,{"b":2,"a":1},[]],"x":{}},"mid":"m"})";
  EXPECT_EQ(M(Json::parse(doc)), doc);
  // Starts as null; the first keyed assignment turns it into an object.
  Json built;
  built["role"] = "user";
  built["content"] = "hi";
  built["tool_calls"] = Json::array();
  EXPECT_EQ(M(built), R"({"role":"user","content":"hi","tool_calls":[]})");
}

TEST(JsonMarshal, BinaryAsBase64) {
  // The first three bytes fill the group aGkh; the lone 0xFF left over becomes /w and two padding
  // signs. The slash is not escaped.
  EXPECT_EQ(M(Json::binary({'h', 'i', '!', 0xFF})), R"("aGkh/w==")");
}

TEST(JsonMarshal, IndentLayout) {
  const Json v = Json::parse(R"({"a":[1,{"b":true}],"e":{},"f":[],"s":"<"})");
  EXPECT_EQ(MarshalIndent(v, ">", "  ").value(),
            "{\n"
            ">  \"a\": [\n"
            ">    1,\n"
            ">    {\n"
            ">      \"b\": true\n"
            ">    }\n"
            ">  ],\n"
            ">  \"e\": {},\n"
            ">  \"f\": [],\n"
            ">  \"s\": \"\\u003c\"\n"
            ">}");
  // A scalar has no inner lines, so neither prefix nor indent appears; an empty array behaves the
  // same below.
  EXPECT_EQ(MarshalIndent(v["s"], "", "\t", {.escape_html = false}).value(), "\"<\"");
  EXPECT_EQ(MarshalIndent(Json::array(), "  ", "\t").value(), "[]");
  EXPECT_EQ(MarshalIndent(Json::parse("[[1]]"), "", "\t").value(), "[\n\t[\n\t\t1\n\t]\n]");
}

TEST(ParseJson, MalformedDocumentsAreErrors) {
  for (std::string_view bad :
       {""sv, "{"sv, "[1,]"sv, "1 2"sv, R"({"a":})"sv, "nul"sv, "\"\x01\""sv, "\xFF"sv}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
    // The parsing library's own exception prefix must not leak into the message.
    EXPECT_EQ(r.error().Text().find("[json.exception"), std::string::npos) << r.error().Text();
  }
  // The error never quotes the document, which may be a secret or a service's reply.
  auto quoted = ParseJson(R"({"api_key": sk-secret})");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().Text().find("sk-"), std::string::npos) << quoted.error().Text();
  EXPECT_EQ(ParseJson(" {\"a\": [1, 2.5, \"x\"]}\n").value(), Json::parse(R"({"a":[1,2.5,"x"]})"));
}

TEST(ParseJson, ReadsBrokenTextAsGoDoes) {
  struct Case {
    std::string_view in;
    std::string_view want;  // the decoded string
  } cases[] = {
      {"\"a\xFF"
       "b\"",
       "a\uFFFDb"},
      {"\"\xE2\x82\"", "\uFFFD\uFFFD"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("x\ud83dy")", "x\uFFFDy"},           // high surrogate alone
      {R"("\ude00")", "\uFFFD"},               // low surrogate alone
      {R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},  // the second high pairs with the low
      {R"("\\ud83d")", "\\ud83d"},             // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto r = ParseJson(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
}

// A repeated key keeps its first place and takes its last value, in small objects
// and in ones large enough to be indexed; members keep the document's order.
TEST(ParseJson, RepeatedKeysAndOrder) {
  EXPECT_EQ(M(ParseJson(R"({"b":1,"a":{"x":1,"x":[2]},"b":3})").value()), R"({"b":3,"a":{"x":[2]}})");
  std::string big = "{";
  std::string want = "{";
  // Keys count down from k40 to k1, so sorting them would show. k3 occurs three times in all, as
  // 3, "first" and "last", and is expected once, between k4 and k2, holding "last".
  for (int i = 40; i > 0; --i) {
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want +=
        "\"k" + std::to_string(i) + "\":" + (i == 3 ? "\"last\"" : std::to_string(i)) + (i > 1 ? "," : "}");
  }
  big += R"("k3":"first","k3":"last"})";
  EXPECT_EQ(M(ParseJson(big).value()), want);
}

TEST(ParseJson, RefusesExcessiveNesting) {
  // One level over the limit; the 10000 levels below are the deepest nesting accepted.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: exceeded max depth");

  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  auto parsed = ParseJson(ok);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(M(*parsed), ok);
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + std::string(20000, '[') + "\"").has_value());
}

TEST(JsonFields, FindKeyFold) {
  const Json obj = Json::parse(R"({"NAME":1,"name":2,"Id":3,"k":4})");
  EXPECT_EQ(*FindKeyFold(obj, "name"), 2);  // an exact match wins
  EXPECT_EQ(*FindKeyFold(obj, "Name"), 1);  // else the first folded match
  EXPECT_EQ(*FindKeyFold(obj, "ID"), 3);
  EXPECT_EQ(*FindKeyFold(obj, "\u212A"), 4);  // KELVIN SIGN folds to k
  // A mere prefix of a key does not match, and a value that is not an object gives nullptr instead
  // of failing.
  EXPECT_EQ(FindKeyFold(obj, "nam"), nullptr);
  EXPECT_EQ(FindKeyFold(Json::array({1}), "name"), nullptr);
}

TEST(JsonFields, StrictMode) {
  const Json obj = Json::parse(R"({"name":"x","Count":2,"extra\"":true})");
  // "Count" passes as "count", so known names are matched regardless of case here too.
  EXPECT_FALSE(CheckKnownFields(obj, {"name", "count", "extra\""}));
  Error err = CheckKnownFields(obj, {"name", "count"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(json: unknown field "extra\"")");
  EXPECT_TRUE(CheckKnownFields(Json("text"), {"name"}));
}

TEST(JsonFields, Getters) {
  const Json obj = Json::parse(
      R"({"name":"kestrune","Count":42,"big":18446744073709551615,"neg":-1,"ratio":1.5,"on":true,"nil":null,"list":[1]})");
  std::string name = "unset";
  int64_t count = 0;
  int small = 7;
  uint64_t big = 0;
  double ratio = 0;
  bool on = false;
  Json list;
  EXPECT_FALSE(GetString(obj, "name", &name));
  EXPECT_FALSE(GetInt(obj, "count", &count));
  EXPECT_FALSE(GetUint(obj, "big", &big));
  EXPECT_FALSE(GetDouble(obj, "ratio", &ratio));
  // A whole number is accepted for a double and overwrites the 1.5 just read, which is why ratio
  // is 42 below.
  EXPECT_FALSE(GetDouble(obj, "count", &ratio));
  EXPECT_FALSE(GetBool(obj, "on", &on));
  EXPECT_FALSE(GetValue(obj, "list", &list));
  EXPECT_EQ(name, "kestrune");
  EXPECT_EQ(count, 42);
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ratio, 42.0);
  EXPECT_TRUE(on);
  EXPECT_EQ(list, Json::array({1}));

  // Absent and null members leave the value alone, as Go's decoder does.
  EXPECT_FALSE(GetString(obj, "missing", &name));
  EXPECT_FALSE(GetString(obj, "nil", &name));
  EXPECT_FALSE(GetInt(Json(nullptr), "x", &small));
  EXPECT_EQ(name, "kestrune");
  EXPECT_EQ(small, 7);

  // The getters run while this array is being initialized, so the failed reads have already
  // happened when the messages are compared.
  struct Case {
    Error err;
    std::string_view want;
  } cases[] = {
      {GetString(obj, "Count", &name), R"(json: cannot unmarshal number into field "Count" of type string)"},
      {GetInt(obj, "ratio", &count), R"(json: cannot unmarshal number 1.5 into field "ratio" of type int64)"},
      {GetInt(obj, "big", &count),
       R"(json: cannot unmarshal number 18446744073709551615 into field "big" of type int64)"},
      {GetUint(obj, "neg", &big), R"(json: cannot unmarshal number -1 into field "neg" of type uint64)"},
      {GetInt(Json::parse(R"({"n":3000000000})"), "n", &small),
       R"(json: cannot unmarshal number 3000000000 into field "n" of type int)"},
      {GetBool(obj, "name", &on), R"(json: cannot unmarshal string into field "name" of type bool)"},
      {GetDouble(obj, "list", &ratio), R"(json: cannot unmarshal array into field "list" of type float64)"},
      {GetString(Json::array(), "name", &name),
       R"(json: cannot unmarshal array into field "name" of type object)"},
      {ExpectType(Json(2.5), Json::value_t::number_integer, "items[0]"),
       R"(json: cannot unmarshal number 2.5 into field "items[0]" of type int64)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
  // 3000000000 fits int64_t but exceeds a 32-bit int; the failed read must leave the earlier 7
  // rather than a truncated value.
  EXPECT_EQ(small, 7);
  std::vector<std::string> texts = {"kept"};
  EXPECT_FALSE(GetStrings(obj, "nil", &texts));
  EXPECT_EQ(texts, std::vector<std::string>{"kept"});
  // A successful read replaces the list, so "kept" is gone, and a null element becomes an empty
  // string instead of being dropped.
  EXPECT_FALSE(GetStrings(Json::parse(R"({"t":["a",null]})"), "t", &texts));
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", ""}));
  // A bad element is reported under the list's own key, without an index.
  EXPECT_EQ(GetStrings(obj, "list", &texts).Text(),
            R"(json: cannot unmarshal number 1 into field "list" of type string)");
  EXPECT_EQ(GetStrings(obj, "name", &texts).Text(),
            R"(json: cannot unmarshal string into field "name" of type array)");
  // Json(5) is stored as a signed integer, yet it satisfies the unsigned type because it is not
  // negative.
  EXPECT_FALSE(ExpectType(Json(5), Json::value_t::number_unsigned, "n"));
  EXPECT_FALSE(ExpectType(Json::object(), Json::value_t::object, "o"));
}

}  // namespace
}  // namespace kestrune
