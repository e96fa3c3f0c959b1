/*
 * Checks the value writers in two ways: against the exact expected text, and by decoding that text
 * as settings and comparing the result with the input. The first pins the spelling, the second
 * shows that the spelling keeps its meaning. For the second, helpers place a form into a small
 * TOML document, decode it over the default configuration and return the field it landed in. Maps,
 * overrides and bot records are compared as text only. The tests share no state, so they can run
 * in any order.
 */
#include "config/toml_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/decode.h"

namespace kestrune::config::detail {
namespace {

using namespace std::string_literals;

// The text a TOML reader gets back from a quoted string.
std::string ReadBack(const std::string& quoted) {
  // Uses EXPECT and not ASSERT because the function returns a value, which googletest's ASSERT
  // macros do not allow. After a failed decode the comparison at the caller still runs.
  Config cfg = Default();
  Error err = DecodeTOML("default_model = " + quoted + "\n", cfg);
  EXPECT_FALSE(err) << quoted << ": " << err.Text();
  return cfg.default_model;
}

// The form goes in unquoted, so it must be a TOML number by itself. The price tests also pass
// whole numbers without a point, such as "1", and so rely on the decoder taking an integer for
// this field.
double ReadBackFloat(const std::string& form) {
  Config cfg = Default();
  Error err = DecodeTOML("[agent]\ntemperature = " + form + "\n", cfg);
  EXPECT_FALSE(err) << form << ": " << err.Text();
  return cfg.agent.temperature;
}

TEST(TOMLValueForms, QuotedStrings) {
  struct Case {
    // The wanted text includes the surrounding quotes. Raw literals keep its backslashes as they
    // stand in the file, whereas the escapes in text are resolved by the C++ compiler.
    std::string text, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\a\v\x01\x7f", R"("\u0007\u000b\u0001\u007f")"},
      {"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9",
       "\"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9\""},      // printable UTF-8 unchanged
      {"\xe2\x80\x8b\xc2\xa0", R"("\u200b\u00a0")"},  // unprintable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {""s, R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteTOMLString(c.text), c.want) << c.text;
    // Comparing with the original text catches an escape that looks right but decodes to another
    // character.
    EXPECT_EQ(ReadBack(quoteTOMLString(c.text)), c.text) << c.text;
  }
  // Invalid UTF-8 cannot stand in a TOML file; it is written as U+FFFD so the file
  // still parses.
  EXPECT_EQ(ReadBack(quoteTOMLString("a\xff"
                                     "b")),
            "a\xef\xbf\xbd"
            "b");
  // A long text with every control byte and a NUL.
  std::string all("x\0y"s);
  // Adds every ASCII character from 1 to 0x7F; NUL is already in the middle of the starting text,
  // kept there by the s suffix. Quotes, backslashes and DEL are thus covered in one string.
  for (int i = 1; i < 0x80; ++i) all += static_cast<char>(i);
  // The long run in front puts the escapes far into the string, and the four-byte character at the
  // end checks that the last rune is not cut.
  all = std::string(5000, 'z') + all + "\xf0\x9f\x98\x80";
  EXPECT_EQ(ReadBack(quoteTOMLString(all)), all);
}

TEST(TOMLValueForms, KeysArraysAndMaps) {
  EXPECT_EQ(renderTOMLKeyPart("go_1-x"), "go_1-x");
  EXPECT_EQ(renderTOMLKeyPart("my key"), R"("my key")");
  EXPECT_EQ(renderTOMLKeyPart("a.b"), R"("a.b")");
  EXPECT_EQ(renderTOMLKeyPart(""), R"("")");
  // Only the part that needs quotes gets them, and the dots stay outside.
  EXPECT_EQ(renderTOMLTablePath({"lsp", "servers", "c++"}), R"(lsp.servers."c++")");
  EXPECT_EQ(renderStringArray({}), "[]");
  EXPECT_EQ(renderStringArray({"a", "b\""}), R"(["a", "b\""])");
  EXPECT_EQ(renderStringMap({}), "{  }");
  // The entries are given out of order to show that the output is sorted, with the quoted key
  // placed by its bytes and not by its quotes.
  EXPECT_EQ(renderStringMap({{"b", "2"}, {"a", "1"}, {"my key", "3"}}),
            R"({ a = "1", b = "2", "my key" = "3" })");
  // Three of the four entries fall to the filter: a blank key, a zero and a negative value.
  EXPECT_EQ(renderIntMap({{" ", 5}, {"z", 0}, {"gen", 1800}, {"a", -1}}), R"({ "gen" = 1800 })");
  EXPECT_EQ(renderIntMap({{"z", 0}}), "{  }");
  // Each entry fails a different half of the condition, so testing only the key or only the value
  // would return true.
  EXPECT_FALSE(hasPositiveIntMap({{"z", 0}, {" ", 3}}));
}

TEST(TOMLValueForms, Floats) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{0, "0.0"},
               {1, "1.0"},
               {0.5, "0.5"},
               {1e-7, "0.0000001"},
               {1e21, "1000000000000000000000.0"},
               {-2.25, "-2.25"},
               {0.1 + 0.2, "0.30000000000000004"},
               {123456789.125, "123456789.125"},
               {1e300, "1e+300"},
               {1e-200, "1e-200"},
               {-1.5e22, "-1.5e+22"},
               {5e-130, "5e-130"}};
  for (const Case& c : cases) {
    EXPECT_EQ(formatFloat(c.v), c.want);
    // Exact equality is right here, since the shortest form is defined to parse to the very same
    // double. 0.1 + 0.2 needs all 17 digits for that.
    EXPECT_EQ(ReadBackFloat(formatFloat(c.v)), c.v) << c.want;
  }
  // NaN is not equal even to itself, so it needs isnan in place of a comparison.
  EXPECT_TRUE(std::isnan(ReadBackFloat(formatFloat(std::nan("")))));
  EXPECT_EQ(ReadBackFloat(formatFloat(-std::numeric_limits<double>::infinity())),
            -std::numeric_limits<double>::infinity());
}

TEST(TOMLValueForms, Prices) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{1, "1"},           {0.02, "0.02"}, {0.0001, "0.0001"},        {0.00001, "1e-05"},
               {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {2.5e-10, "2.5e-10"}};
  for (const Case& c : cases) {
    // The cases lie on both sides of the limits: 0.0001 and 123456 stay plain, 0.00001 and 1e6
    // switch to an exponent.
    EXPECT_EQ(formatPriceNumber(c.v), c.want);
    EXPECT_EQ(ReadBackFloat(formatPriceNumber(c.v)), c.v) << c.want;
  }
  EXPECT_EQ(renderPricingInline(std::nullopt), "{}");
  EXPECT_EQ(renderPricingInline(Pricing{0.02, 1, 2, ""}),
            R"({ cache_hit = 0.02, input = 1, output = 2, currency = "¥" })");
  EXPECT_EQ(renderPricingInline(Pricing{0.02, 1, 2, "CNY"}),
            R"({ cache_hit = 0.02, input = 1, output = 2, currency = "¥" })");
  EXPECT_EQ(renderPricingInline(Pricing{0.02, 1, 2, "USD"}),
            R"({ cache_hit = 0.02, input = 1, output = 2, currency = "$" })");
  EXPECT_EQ(renderPricingMap({}), "{}");
  // The blank model name is dropped along with its price, and a currency already given as a symbol
  // passes through unchanged.
  EXPECT_EQ(renderPricingMap({{" ", Pricing{}}, {"m", Pricing{1, 2, 3, "$"}}}),
            R"({ "m" = { cache_hit = 1, input = 2, output = 3, currency = "$" } })");
}

TEST(TOMLValueForms, OverridesAnyValuesAndBotRecords) {
  EXPECT_EQ(renderModelOverrides({{"m", ProviderModelOverride{}}}), "{  }");
  // Vision is set to false on purpose: it must still be written, as only an unset value is left
  // out.
  ProviderModelOverride o{"openai", std::vector<std::string>{"low", "high"}, "low", false};
  EXPECT_EQ(
      renderModelOverride(o),
      R"({ reasoning_protocol = "openai", supported_efforts = ["low", "high"], default_effort = "low", vision = false })");
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. It
  // holds only if the entry with the empty name was dropped.
  EXPECT_EQ(renderModelOverrides({{"", o}, {"m", o}}).rfind(R"({ "m" = { reasoning_protocol)", 0), 0u);

  EXPECT_EQ(renderAnyMap(Json{{"fn", Json::object()}}), R"({ "fn" = {  } })");
  EXPECT_EQ(renderAnyMap(Json{{"n", nullptr}}), "{  }");  // no form: left out
  // The null costs the whole list, while its neighbour survives.
  EXPECT_EQ(renderAnyMap(Json{{"list", Json::array({1, nullptr})}, {"ok", true}}), R"({ "ok" = true })");
  EXPECT_EQ(renderAnyMap(Json{{"b", 1.5}, {"a", Json::array({"x", 2})}, {" ", 1}}),
            R"({ "a" = ["x", 2], "b" = 1.5 })");

  EXPECT_EQ(renderBotCredential({}), "");
  BotConnectionCredential secret_only;
  secret_only.app_secret_env = "S";
  EXPECT_EQ(renderBotCredential(secret_only), R"({ app_secret_env = "S" })");
  EXPECT_EQ(renderBotCredential({"id", "S", "acc", "T"}),
            R"({ account_id = "acc", app_id = "id", app_secret_env = "S", token_env = "T" })");
  EXPECT_EQ(renderBotSessionMappings({}), "[]");
  BotConnectionSessionMapping mapping;
  mapping.scope = "dm";
  // Both identifiers appear although they are empty, and scope is sorted in between them.
  EXPECT_EQ(renderBotSessionMappings({mapping}), R"([{ remote_id = "", scope = "dm", session_id = "" }])");
  BotRouteConfig r;
  // Covers both effects of trimming: the spaces around "qq" disappear, and the chat_id of spaces
  // alone yields no line.
  r.platform = " qq ";
  r.chat_id = "  ";
  r.model = "m";
  std::string route;
  renderBotRoute(route, r);
  EXPECT_EQ(route, "platform = \"qq\"\nmodel = \"m\"\n");
}

TEST(TOMLValueForms, PromptReadsBackWhateverItHolds) {
  // Each text aims at one hazard of the multi-line form, such as a run of three quotes, a line
  // break right after the opening, a quote next to the closing, or a CR LF pair.
  const std::string prompts[] = {"plain\nlines",      "a \\ backslash and \"\"\" three quotes\"",
                                 "\x01 ctl \x7f",     "\nleading newline",
                                 "ends with quote\"", "crlf\r\nline",
                                 "tab\there"};
  for (const std::string& p : prompts) {
    Config cfg = Default();
    // A failed decode ends the test here, since the prompt left in cfg would say nothing about the
    // text.
    ASSERT_FALSE(DecodeTOML("[agent]\nsystem_prompt = " + renderTOMLPrompt(p) + "\n", cfg)) << p;
    EXPECT_EQ(cfg.agent.system_prompt, p);
  }
  // Pins the layout itself: a line break after the opening quotes and none before the closing
  // ones.
  EXPECT_EQ(renderTOMLPrompt("a\"b\\\x01"), "\"\"\"\na\\\"b\\\\\\u0001\"\"\"");
}

}  // namespace
}  // namespace kestrune::config::detail
