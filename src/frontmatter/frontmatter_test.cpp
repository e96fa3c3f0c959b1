#include "frontmatter/frontmatter.h"

#include <gtest/gtest.h>

#include "base/syntax_error.h"

namespace kestrune::frontmatter {
namespace {

TEST(FrontmatterSplit, HeaderAndBody) {
  auto [header, body] =
      Split("---\nName: demo\nTags: [a, b]\nargument-hint: [file, line]\n---\nBody\r\nline 2\n");
  EXPECT_EQ(header, (Header{{"name", "demo"}, {"tags", "a, b"}, {"argument-hint", "[file, line]"}}));
  EXPECT_EQ(body, "Body\nline 2\n");
}

TEST(FrontmatterSplit, FencesAndMissingHeaders) {
  struct Case {
    std::string text;
    Header want;
    std::string body;
  } cases[] = {
      {"no header\r\n", {}, "no header\n"},
      {"---\nname: x\nno closing fence\n", {}, "---\nname: x\nno closing fence\n"},
      {"---  \nname: x\n---   \nbody", {{"name", "x"}}, "body"},
      {"----\nname: x\n----\nbody", {}, "----\nname: x\n----\nbody"},
      {"---\r\nname: x\r\n---\r\n", {{"name", "x"}}, ""},
      {"---\n---\nbody", {}, "body"},
      // Invalid YAML: no fields, but the body after the fence survives.
      {"---\nname: [unclosed\n---\nbody", {}, "body"},
      {"---\n- just\n- a list\n---\nb", {}, "b"},
  };
  for (const auto& c : cases) {
    auto [header, body] = Split(c.text);
    EXPECT_EQ(header, c.want) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(FrontmatterSplit, NestedAndEmptyValues) {
  auto [header, body] = Split(
      "---\nmetadata:\n  Author: ann\n  deep:\n    level: 3\nempty:\nnone: []\nnested: [[a], {b: c}, '']\n"
      "name: first\nNAME: second\n---\n");
  EXPECT_EQ(header, (Header{{"author", "ann"}, {"level", "3"}, {"name", "second"}}));
  (void)body;
}

// Nulls keep the text they were written as, and an alias is its own node whose text
// is its anchor's name; only a value with no text at all is left out.
TEST(FrontmatterSplit, NullsAndAliasesKeepTheirText) {
  struct Case {
    std::string yaml;
    Header want;
  } cases[] = {
      {"a: ~\nb: null\nc: NULL\n", {{"a", "~"}, {"b", "null"}, {"c", "NULL"}}},
      {"a: ~ # none\nb: 'null'\nc: \"~\"\n", {{"a", "~"}, {"b", "null"}, {"c", "~"}}},
      // An empty value followed by a key that is spelled like a null.
      {"empty:\nnull: x\n~: y\n", {{"null", "x"}, {"~", "y"}}},
      {"m:\n  inner:\nNull: 1\n", {{"null", "1"}}},
      {"x: &anchor value\nref: *anchor\n", {{"x", "value"}, {"ref", "anchor"}}},
      {"m: &mm {k: 1}\nr: *mm\n", {{"k", "1"}, {"r", "mm"}}},
      {"q: &n ~\nl: [~, null, , *n]\nlast:", {{"q", "~"}, {"l", "~, null, n"}}},
      {"tags: [a, ~]\nname: \u00fc ~\n", {{"tags", "a, ~"}, {"name", "\u00fc ~"}}},
  };
  for (const auto& c : cases) {
    auto [header, body] = Split("---\n" + c.yaml + "\n---\nbody");
    EXPECT_EQ(header, c.want) << c.yaml;
    EXPECT_EQ(body, "body") << c.yaml;
  }
}

struct Skill {
  std::string name;
  std::string version;
  bool user_invocable = false;
};

Error DecodeSkill(const HeaderFields& h, Skill* s) {
  if (Error err = GetText(h, "name", &s->name)) return err;
  if (Error err = GetText(h, "version", &s->version)) return err;
  return GetBool(h.values, "user_invocable", &s->user_invocable);
}

TEST(FrontmatterDecode, TypedRecord) {
  Skill s;
  auto body = Decode("---\nname: demo\nversion: 1.0\nuser_invocable: true\n---\nText\n",
                     [&](const HeaderFields& h) { return DecodeSkill(h, &s); });
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, "Text\n");
  EXPECT_EQ(s.name, "demo");
  EXPECT_EQ(s.version, "1.0");
  EXPECT_TRUE(s.user_invocable);

  // Text fields read what was written, even where YAML would type it as a number;
  // typed readers still see the numbers.
  body = Decode("---\nname: 007\nversion: 1.10\n---\n", [&](const HeaderFields& h) {
    EXPECT_EQ(h.values["version"], 1.1);
    return DecodeSkill(h, &s);
  });
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(s.name, "007");
  EXPECT_EQ(s.version, "1.10");

  int calls = 0;
  body = Decode("plain body", [&](const HeaderFields&) {
    ++calls;
    return Error();
  });
  EXPECT_EQ(*body, "plain body");
  EXPECT_EQ(calls, 0);
}

TEST(FrontmatterDecode, ErrorsAreReported) {
  auto decode = [](const HeaderFields&) { return Error(); };
  auto bad = Decode("---\nname: [unclosed\n---\nbody", decode);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("yaml: ")) << bad.error().Text();

  auto strict = Decode("---\nname: x\nextra: y\n---\n", decode, true, {"name"});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Text(), "yaml: field extra not found in record");
  EXPECT_TRUE(Decode("---\nname: x\n---\n", decode, true, {"name"}));

  Error injected = Error::New("bad record");
  auto failing = Decode("---\nname: x\n---\n", [&](const HeaderFields&) { return injected; });
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().Is(injected));

  Skill s;
  auto typed = Decode("---\nuser_invocable: \"yes\"\n---\n",
                      [&](const HeaderFields& h) { return DecodeSkill(h, &s); });
  EXPECT_FALSE(typed);
}

// A header YAML cannot read: the library's words stay in the text for the log, and
// the error carries where the reader stopped, counted in the whole file (the opening
// fence is line 1), so a person can be sent to that place in any language.
TEST(FrontmatterDecode, AHeaderThatDoesNotParseCarriesWhereInTheFileItStopped) {
  auto decode = [](const HeaderFields&) { return Error(); };
  struct Case {
    const char* name;
    std::string text;
    int64_t line, column;
  } cases[] = {
      // The reader names the mapping the open list is in.
      {"a list left open", "---\nname: [unclosed\n---\nbody", 2, 1},
      {"a quote left open on the third line", "---\nname: x\ndescription: \"open\n---\nbody", 3, 19},
      {"a key indented under a text", "---\nname: a\n  bad: b\n---\n", 3, 6},
      {"a list item after a key", "---\nname: x\n- a\n---\n", 3, 1},
      {"windows line ends", "---\r\nname: x\r\ndescription: \"open\r\n---\r\nbody", 3, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Decode(c.text, decode);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with("yaml: yaml-cpp: error at line ")) << bad.error().Text();
    const auto* where = bad.error().As<SyntaxError>();
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(where->format, SyntaxError::Format::kYAML);
    EXPECT_EQ(where->kind, SyntaxError::Kind::kSyntax);
    EXPECT_EQ(where->line, c.line) << bad.error().Text();
    EXPECT_EQ(where->column, c.column) << bad.error().Text();
  }
}

}  // namespace
}  // namespace kestrune::frontmatter
