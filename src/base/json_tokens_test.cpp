#include "base/json_tokens.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"

using namespace std::string_view_literals;

namespace kestrune::json {
namespace {

// Every token of text, or the first error.
Result<std::vector<Token>> TokensOf(std::string_view text, std::vector<std::string>* strings = nullptr) {
  Tokenizer tok(text);
  std::vector<Token> out;
  for (;;) {
    Token t = TRY(tok.Next());
    if (t.kind == TokenKind::kString && strings != nullptr) strings->emplace_back(t.text);
    out.push_back(t);
    if (t.kind == TokenKind::kEnd) return out;
  }
}

// The strings of a parsed document in document order, keys before their values.
void StringsOfJson(const Json& j, std::vector<std::string>* out) {
  if (j.is_string()) {
    out->push_back(j.get<std::string>());
  } else if (j.is_array()) {
    for (const Json& e : j) StringsOfJson(e, out);
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      out->push_back(k);
      StringsOfJson(v, out);
    }
  }
}

const std::vector<std::string>& TokenizerCorpus() {
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> c = {
        // accepted
        "{}", "[]", " \t\r\n{ } ", "0", "-0", "12", "-12.5e+3", "1E9", "0.0", "1e-7", "true", "false", "null",
        R"("")", R"("plain")", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"([[[[]]],{}])",
        R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u00e9\u20ac\ud83d\ude00")", R"("\ud800")", R"("\udc00x")",
        R"("\ud800\u0041")", R"("\ud800\ud800\udc00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
        "\"a\xFF" "b\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"",
        "\xEF\xBB\xBF{}", R"({"a":"x","b":"y"})", "[1,2,3]", R"({"k":[{"k":[{"k":{}}]}]})",
        "123456789012345678901234567890", "-9223372036854775809", "1.7976931348623157e308", "5e-324",
        "{\"\\u0000\":\"\\u0000\"}", "\"\x7F\"",
        // refused
        "", " ", "{", "}", "[", "]", "[1,]", "[,1]", "{,}", R"({"a"})", R"({"a":})", R"({"a" 1})",
        R"({"a":1,})", R"({1:2})", "{'a':1}", "01", "-", "1.", ".5", "+1", "1e", "1e+", "0x10", "NaN",
        "Infinity", "tru", "nul", "truex", "[1 2]", R"("unterminated)", "\"tab\there\"", "\"nl\nhere\"",
        R"("\x")", R"("\u12")", R"("\u12G4")", "\"\\", "{} {}", "1 2", "[]]", "[}", "{]", "\xFF", "\"a\" \xFF",
        " \xEF\xBB\xBF{}", "\xEF\xBB{}", "/* c */ 1", "[1]x", "{\"a\":1}}", "\"\\\xFF\"",
    };
    c.push_back(std::string(10000, '[') + std::string(10000, ']'));  // at the bound
    c.push_back(std::string(10001, '[') + std::string(10001, ']'));  // past it
    return c;
  }();
  return corpus;
}

TEST(JsonTokenizer, AcceptsWhatParseJsonAcceptsAndReadsTheSameStrings) {
  for (const std::string& doc : TokenizerCorpus()) {
    SCOPED_TRACE(Quote(doc.substr(0, 80)));
    const Result<Json> parsed = ParseJson(doc);
    std::vector<std::string> strings;
    const auto tokens = TokensOf(doc, &strings);
    ASSERT_EQ(parsed.has_value(), tokens.has_value())
        << (parsed ? std::string("parse ok") : parsed.error().Text()) << " / "
        << (tokens ? std::string("tokens ok") : tokens.error().Text());
    if (!parsed) {
      EXPECT_TRUE(tokens.error().Is(kErrSyntax)) << tokens.error().Text();
      continue;
    }
    std::vector<std::string> want;
    StringsOfJson(*parsed, &want);
    EXPECT_EQ(strings, want);
  }
}

// Long strings are scanned eight bytes at a time until a byte needs a look of its own:
// each such byte at each place in and around a group of eight, in a long plain run,
// reads as ParseJson reads it (the quote ends the string, the rest are content,
// escapes, or errors).
TEST(JsonTokenizer, ReadsEveryByteKindAtEveryPlaceInALongString) {
  const std::vector<std::string> specials = {"\"", "\\n", "\\u00e9", "\x01", "\x1f", " ", "\x7f",
                                             "\xC3\xA9", "\xE6\x98\xAF", "\xFF", "\xC3", "!", "#", "~"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at < 26; ++at) {
      const std::string doc = "[\"" + std::string(at, 'a') + special + std::string(37, 'b') + "\"]";
      SCOPED_TRACE(Quote(doc));
      const Result<Json> parsed = ParseJson(doc);
      std::vector<std::string> strings;
      const auto tokens = TokensOf(doc, &strings);
      ASSERT_EQ(parsed.has_value(), tokens.has_value());
      if (!parsed) continue;
      std::vector<std::string> want;
      StringsOfJson(*parsed, &want);
      EXPECT_EQ(strings, want);
    }
  }
}

// Broken and changed forms of the corpus: the two readers agree on every one, except
// where ParseJson's conversion refuses a number beyond a double's range.
TEST(JsonTokenizer, AgreesWithParseJsonOnMutatedDocuments) {
  std::mt19937 rng(20261217);
  const std::string alphabet = "{}[]\",:01-.eE+ \\u\xFF\xC3tfn";
  size_t compared = 0;
  for (const std::string& doc : TokenizerCorpus()) {
    if (doc.size() > 200) continue;
    for (int round = 0; round < 200; ++round) {
      std::string m = doc;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        const size_t at = m.empty() ? 0 : rng() % (m.size() + 1);
        switch (rng() % 3) {
          case 0:
            m.insert(m.begin() + static_cast<ptrdiff_t>(at), alphabet[rng() % alphabet.size()]);
            break;
          case 1:
            if (at < m.size()) m.erase(at, 1);
            break;
          default:
            if (at < m.size()) m[at] = alphabet[rng() % alphabet.size()];
            break;
        }
      }
      const Result<Json> parsed = ParseJson(m);
      if (!parsed && parsed.error().Text().find("number overflow") != std::string::npos) continue;
      std::vector<std::string> strings;
      const auto tokens = TokensOf(m, &strings);
      ASSERT_EQ(parsed.has_value(), tokens.has_value()) << Quote(m);
      if (parsed) {
        std::vector<std::string> want;
        StringsOfJson(*parsed, &want);
        // Repeated keys keep one member in the tree and both here.
        if (parsed->is_object() || parsed->is_array()) {
          if (strings.size() == want.size()) {
            EXPECT_EQ(strings, want) << Quote(m);
          }
        } else {
          EXPECT_EQ(strings, want) << Quote(m);
        }
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 1000u);
}

// ParseJson's parser ends the input at a zero byte outside a string; the tokenizer
// refuses the byte, as it refuses any stray byte after the value.
// A member's raw string value: its bytes up to the quote, the tokenizer going on after
// it; anything but a string member's value, or an escape, is a syntax error.
TEST(JsonTokenizer, ReadsAMembersRawStringValue) {
  struct Case {
    std::string_view doc;
    bool ok;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"a":"QUJD","b":1})", true, "QUJD"},
      {R"({"a" :  "","b":1})", true, ""},
      {"{\"a\":\"x\ny\",\"b\":1}", true, "x\ny"},  // not checked: the caller checks every byte
      {R"({"a":"x\"y","b":1})", false, ""},
      {R"({"a":"x\ny","b":1})", false, ""},
      {R"({"a":1,"b":1})", false, ""},
      {R"({"a":"abc)", false, ""},
  };
  for (const Case& c : cases) {
    Tokenizer tok(c.doc);
    ASSERT_TRUE(tok.Next().has_value()) << c.doc;
    ASSERT_TRUE(tok.Next().has_value()) << c.doc;  // the key
    auto text = tok.NextRawString();
    ASSERT_EQ(text.has_value(), c.ok) << c.doc;
    if (!c.ok) {
      EXPECT_TRUE(text.error().Is(kErrSyntax)) << c.doc;
      EXPECT_FALSE(tok.Next().has_value()) << c.doc;
      continue;
    }
    EXPECT_EQ(*text, c.text) << c.doc;
    auto key = tok.Next();
    ASSERT_TRUE(key.has_value()) << c.doc;
    EXPECT_EQ(key->text, "b") << c.doc;
  }
  // Only a member's value: not an array element, nor a key.
  Tokenizer array(R"(["x"])");
  ASSERT_TRUE(array.Next().has_value());
  EXPECT_FALSE(array.NextRawString().has_value());
  Tokenizer object(R"({"x":1})");
  ASSERT_TRUE(object.Next().has_value());
  EXPECT_FALSE(object.NextRawString().has_value());
}

// The search for the closing quote takes the bytes in groups: a quote or an escape at
// every place of the first groups, the last of a group and the first of the next.
// The caller names the closing quote; the bytes before it are not searched, and the
// document goes on after that quote.
TEST(JsonTokenizer, RawStringClosedAtTheGivenQuote) {
  struct Case {
    std::string_view doc;
    size_t close;
    bool ok;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"a":"QUJD","b":1})", 10, true, "QUJD"},
      {R"({"a" : "","b":1})", 8, true, ""},
      // Not searched: a quote or backslash before the given one is the caller's to find.
      {R"({"a":"x\"y","b":1})", 10, true, R"(x\"y)"},
      {R"({"a":"QUJD","b":1})", 8, false, ""},   // not a quote
      {R"({"a":"QUJD","b":1})", 5, false, ""},   // the opening quote itself
      {R"({"a":"QUJD","b":1})", 99, false, ""},  // past the end
      {R"({"a":1,"b":"c"})", 13, false, ""},     // the value is not a string
  };
  for (const Case& c : cases) {
    Tokenizer tok(c.doc);
    ASSERT_TRUE(tok.Next().has_value()) << c.doc;
    ASSERT_TRUE(tok.Next().has_value()) << c.doc;  // the key
    auto text = tok.NextRawStringClosedAt(c.close);
    ASSERT_EQ(text.has_value(), c.ok) << c.doc << " " << c.close;
    if (!c.ok) {
      EXPECT_TRUE(text.error().Is(kErrSyntax)) << c.doc;
      EXPECT_FALSE(tok.Next().has_value()) << c.doc;
      continue;
    }
    EXPECT_EQ(*text, c.text) << c.doc;
    auto key = tok.Next();
    ASSERT_TRUE(key.has_value()) << c.doc;
    EXPECT_EQ(key->text, "b") << c.doc;
  }
  Tokenizer top(R"("a")");
  EXPECT_FALSE(top.NextRawStringClosedAt(2).has_value()) << "not a member's value";
}

TEST(JsonTokenizer, RawStringFindsTheFirstQuoteOrEscapeAtEveryPlace) {
  for (size_t at = 0; at < 200; ++at) {
    for (const char stop : {'"', '\\'}) {
      const std::string body(at, 'Q');
      const std::string doc = "{\"a\":\"" + body + stop + "x\",\"b\":1}";
      Tokenizer raw(doc);
      ASSERT_TRUE(raw.Next().has_value());
      ASSERT_TRUE(raw.Next().has_value());
      auto text = raw.NextRawString();
      if (stop == '\\') {
        EXPECT_FALSE(text.has_value()) << at;
      } else {
        ASSERT_TRUE(text.has_value()) << at;
        EXPECT_EQ(*text, body) << at;
      }
    }
  }
}

TEST(JsonTokenizer, StringPreferRawIsRawWhenPlainAndATokenOtherwise) {
  struct Case {
    std::string_view doc;
    bool ok;
    TokenKind kind;
    std::string_view text;
    bool in_input;  // the text is a slice of the document
  };
  const Case cases[] = {
      {R"({"a":"QUJD","b":1})", true, TokenKind::kString, "QUJD", true},
      {R"({"a" :  "","b":1})", true, TokenKind::kString, "", true},
      {"{\"a\":\"x\ny\",\"b\":1}", true, TokenKind::kString, "x\ny", true},  // unchecked
      {R"({"a":"Q\u0055JD","b":1})", true, TokenKind::kString, "QUJD", false},
      {R"({"a":"x\\y","b":1})", true, TokenKind::kString, "x\\y", false},
      {R"({"a":12,"b":1})", true, TokenKind::kNumber, "12", true},
      {R"({"a":"Q\u00","b":1})", false, TokenKind::kEnd, "", false},
      {R"({"a":"abc)", false, TokenKind::kEnd, "", false},
      {"{\"a\":\"x\\u0041\ny\",\"b\":1}", false, TokenKind::kEnd, "", false},  // escaped: checked
  };
  for (const Case& c : cases) {
    Tokenizer tok(c.doc);
    ASSERT_TRUE(tok.Next().has_value()) << c.doc;
    ASSERT_TRUE(tok.Next().has_value()) << c.doc;
    auto t = tok.NextStringPreferRaw();
    ASSERT_EQ(t.has_value(), c.ok) << c.doc;
    if (!c.ok) {
      EXPECT_TRUE(t.error().Is(kErrSyntax)) << c.doc;
      continue;
    }
    EXPECT_EQ(t->kind, c.kind) << c.doc;
    EXPECT_EQ(t->text, c.text) << c.doc;
    const bool in_input = t->text.data() >= c.doc.data() && t->text.data() <= c.doc.data() + c.doc.size();
    EXPECT_EQ(in_input, c.in_input) << c.doc;
    auto key = tok.Next();
    ASSERT_TRUE(key.has_value()) << c.doc;
    EXPECT_EQ(key->text, "b") << c.doc;
  }
}

TEST(JsonTokenizer, AZeroByteAfterTheValueIsAnError) {
  for (std::string_view doc : {"1\0x"sv, "{\"a\":1}\0{\"b\":2}"sv, "[1]\0"sv}) {
    EXPECT_TRUE(ParseJson(doc)) << "ParseJson stops at the zero byte";
    const auto tokens = TokensOf(doc);
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(tokens.error().Is(kErrSyntax));
  }
}

TEST(JsonTokenizer, NumbersStayTheirLiteralTextOfAnySize) {
  const std::string huge = "1" + std::string(5000, '0') + "e99999";
  const std::string doc = "[" + huge + ",-0.5E-3,1e400]";
  const auto tokens = TokensOf(doc);
  ASSERT_TRUE(tokens) << tokens.error().Text();
  ASSERT_EQ(tokens->size(), 6u);
  EXPECT_EQ((*tokens)[1].text, huge);
  EXPECT_EQ((*tokens)[2].text, "-0.5E-3");
  EXPECT_EQ((*tokens)[3].text, "1e400");
  EXPECT_FALSE(ParseJson("1e400")) << "ParseJson converts, and refuses this";
}

TEST(JsonTokenizer, TokensCarryTheirKindOffsetAndRole) {
  Tokenizer tok(R"( {"k" : [1, "v"], "e":null})");
  struct Want {
    TokenKind kind;
    std::string_view text;
    size_t offset;
    bool key;
  };
  const Want wants[] = {
      {TokenKind::kBeginObject, "", 1, false}, {TokenKind::kString, "k", 2, true},
      {TokenKind::kBeginArray, "", 8, false},  {TokenKind::kNumber, "1", 9, false},
      {TokenKind::kString, "v", 12, false},    {TokenKind::kEndArray, "", 15, false},
      {TokenKind::kString, "e", 18, true},     {TokenKind::kNull, "", 22, false},
      {TokenKind::kEndObject, "", 26, false},  {TokenKind::kEnd, "", 27, false},
      {TokenKind::kEnd, "", 27, false},
  };
  for (const Want& w : wants) {
    const Result<Token> t = tok.Next();
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->kind, w.kind);
    EXPECT_EQ(t->text, w.text);
    EXPECT_EQ(t->offset, w.offset);
    EXPECT_EQ(t->key, w.key);
  }
}

TEST(JsonTokenizer, PeekAndMoreLookWithoutConsuming) {
  Tokenizer tok(" [ 1 , {} ] ");
  EXPECT_EQ(tok.PeekByte(), '[');
  EXPECT_EQ(tok.PeekByte(), '[');
  ASSERT_TRUE(tok.Next());
  EXPECT_TRUE(tok.More());
  ASSERT_TRUE(tok.Next());
  EXPECT_EQ(tok.PeekByte(), ',');
  EXPECT_TRUE(tok.More());
  ASSERT_TRUE(tok.Next());  // {
  EXPECT_FALSE(tok.More());
  ASSERT_TRUE(tok.Next());  // }
  EXPECT_FALSE(tok.More());
  ASSERT_TRUE(tok.Next());  // ]
  EXPECT_EQ(tok.PeekByte(), -1);
  const Result<Token> end = tok.Next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, TokenKind::kEnd);
}

// Errors name where and what, never the document's bytes, and stay once made.
TEST(JsonTokenizer, ErrorsGiveTheOffsetAndNoContent) {
  struct Case {
    std::string_view doc;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"secret-key" "x"})", "json: syntax error at offset 14: expected ':' after an object key"},
      {R"(["secret",])", "json: syntax error at offset 10: expected a value"},
      {R"("secret\q")", "json: syntax error at offset 7: invalid escape in a string"},
      {R"({"a":1} "secret")", "json: syntax error at offset 8: data after the top-level value"},
      {"\"secret", "json: syntax error at offset 0: unterminated string"},
      {"[1.]", "json: syntax error at offset 3: expected a digit after the decimal point"},
  };
  for (const Case& c : cases) {
    const auto tokens = TokensOf(c.doc);
    ASSERT_FALSE(tokens) << c.doc;
    EXPECT_EQ(tokens.error().Text(), c.text);
    EXPECT_TRUE(tokens.error().Is(kErrSyntax));
    EXPECT_EQ(tokens.error().Text().find("secret"), std::string::npos);
  }
  Tokenizer tok("[x]");
  ASSERT_TRUE(tok.Next());
  const Result<Token> first = tok.Next();
  ASSERT_FALSE(first);
  const Result<Token> again = tok.Next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), first.error().Text());
}

TEST(JsonTokenizer, SkipValueCountsDepthBelowTheSkippedValue) {
  auto nested = [](int levels, std::string_view inner) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<size_t>(levels), ']');
  };
  struct Case {
    std::string doc;
    bool ok;
    bool too_deep;
  };
  const Case cases[] = {
      {nested(65, ""), true, false},      // the innermost, at level 64, is empty
      {nested(66, ""), false, true},      // one more level
      {nested(65, "1"), false, true},     // a scalar at level 65
      {nested(64, "1"), true, false},     // a scalar at level 64
      {nested(64, "{}"), true, false},    // an empty object at level 64
      {nested(64, R"({"a":1})"), false, true},
      {nested(64, R"({a:1})"), false, false},  // the key is read first: its syntax fails
      {nested(64, R"({"a" 1})"), false, true},  // the key is good; its value would lie too deep
      {nested(65, "x"), false, true},     // judged before it is read
      {R"({"a":[1,{"b":null}],"c":"d"})", true, false},
      {"[1,2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 90));
    Tokenizer tok(c.doc);
    const Error err = tok.SkipValue(64);
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    EXPECT_EQ(err.Is(kErrTooDeep), c.too_deep) << err.Text();
    if (c.ok) {
      const Result<Token> end = tok.Next();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->kind, TokenKind::kEnd);
    }
  }
  // Skipping where no value starts fails.
  Tokenizer empty_array("[]");
  ASSERT_TRUE(empty_array.Next());
  EXPECT_TRUE(empty_array.SkipValue(64).Is(kErrSyntax));
}

TEST(JsonTokenizer, IsNumberLiteralFollowsTheGrammarAlone) {
  for (std::string_view ok : {"0", "-0", "12", "1.5", "1e5", "-1.5E-7", "123456789012345678901234567890"}) {
    EXPECT_TRUE(IsNumberLiteral(ok)) << ok;
  }
  for (std::string_view bad : {"", " 1", "1 ", "01", "+1", "1.", ".5", "1e", "0x1", "NaN", "1,2", "\"1\"", "-"}) {
    EXPECT_FALSE(IsNumberLiteral(bad)) << bad;
  }
}

// Documents made to be slow or deep read in linear time and fail cleanly.
TEST(JsonTokenizer, HostileDocumentsFailCleanly) {
  const std::vector<std::string> hostile = {
      std::string(4 << 20, '['),
      "[" + std::string(4 << 20, ' ') + "1",
      "\"" + std::string(4 << 20, '\\'),
      std::string(1 << 20, '{') + "\"a\":",
      "[" + std::string(1 << 20, '1') + std::string(1 << 19, '.'),
      "\"" + std::string(4 << 20, '\xFF') + "\"",
  };
  for (const std::string& doc : hostile) {
    const auto tokens = TokensOf(doc);
    if (doc.back() == '"') {
      ASSERT_TRUE(tokens);
    } else {
      ASSERT_FALSE(tokens);
      EXPECT_TRUE(tokens.error().Is(kErrSyntax));
    }
  }
  // Each invalid byte became one U+FFFD.
  std::vector<std::string> strings;
  ASSERT_TRUE(TokensOf("\"\xFF\xFE\"", &strings));
  EXPECT_EQ(strings, std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD"});
}

}  // namespace
}  // namespace kestrune::json
