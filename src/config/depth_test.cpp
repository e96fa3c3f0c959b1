// Deeply nested keys and headers in a settings file: every loader that parses TOML
// refuses them with an error naming the line, instead of recursing until the stack
// runs out, and a save leaves such a file alone.
#include <gtest/gtest.h>

#include "config/credentials.h"
#include "config/decode.h"
#include "config/load.h"
#include "config/load_test_util.h"
#include "config/save.h"
#include "fileutil/test_util.h"

namespace kestrune::config {
namespace {

std::string Dotted(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ".a" : "a";
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

constexpr int kDeep = 40000;

struct DeepCase {
  std::string name;
  std::string text;
  int line;  // where the depth runs over
};

std::vector<DeepCase> DeepCases() {
  return {
      {"nested table headers", "# a comment\n[" + Dotted(kDeep) + "]\nx = 1\n", 2},
      {"dotted key", "[agent]\nmax_steps = 3\n" + Dotted(kDeep) + " = 1\n", 3},
      {"header and dotted key together", "[" + Dotted(40) + "]\n" + Dotted(30) + " = 1\n", 2},
      {"array of tables", "\n\n[[" + Dotted(kDeep) + "]]\n", 3},
      {"dotted key in an inline table", "x = { " + Dotted(kDeep) + " = 1 }\n", 1},
      {"inline tables in inline tables",
       "x = [\n  1,\n  " + Repeat("{ a.b = ", 40) + "1" + Repeat(" }", 40) + "\n]\n", 3},
      {"quoted segments", "[" + Repeat("\"a.b\".'c'.", 70) + "d]\n", 1},
  };
}

TEST(ParserDepth, DecodeNamesTheLine) {
  for (const DeepCase& c : DeepCases()) {
    Config cfg = Default();
    Error err = DecodeTOML(c.text, cfg);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Text().starts_with("toml: line " + std::to_string(c.line) + ": "))
        << c.name << ": " << err.Text();
    EXPECT_NE(err.Text().find("more than 64"), std::string::npos) << c.name << ": " << err.Text();
  }
}

// Each way of going down a level, at the bound and one past it, with no character
// to spare: the last level is always found, however few marks the text has.
TEST(ParserDepth, TheBoundIsExact) {
  auto nested = [](std::string_view open, std::string_view close, int n) {
    return "x = " + Repeat(open, n) + "1" + Repeat(close, n) + "\n";
  };
  struct Case {
    std::string name, at_bound, past_it;
  } cases[] = {
      {"dotted key", Dotted(64) + " = 1\n", Dotted(65) + " = 1\n"},
      {"table header", "[" + Dotted(64) + "]\n", "[" + Dotted(65) + "]\n"},
      {"array of tables", "[[" + Dotted(64) + "]]\n", "[[" + Dotted(65) + "]]\n"},
      {"header and key", "[" + Dotted(32) + "]\n" + Dotted(32) + " = 1\n",
       "[" + Dotted(32) + "]\n" + Dotted(33) + " = 1\n"},
      {"arrays", nested("[", "]", 63), nested("[", "]", 64)},
      {"inline tables", nested("{ a = ", " }", 63), nested("{ a = ", " }", 64)},
  };
  for (const Case& c : cases) {
    Config cfg = Default();
    Error err = DecodeTOML(c.at_bound, cfg);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    err = DecodeTOML(c.past_it, cfg);
    EXPECT_NE(err.Text().find("more than 64"), std::string::npos) << c.name << ": " << err.Text();
  }
}

// What real files hold stays well inside the bound: strings with dots and brackets,
// multi-line strings and arrays, comments, dates and floats.
TEST(ParserDepth, OrdinaryFilesParse) {
  const std::string text =
      "[" + Dotted(63) + "]\n" +
      "\"x.y.z\" = '[[a.b.c]]'\n"
      "[agent]\n"
      "system_prompt = \"\"\"\n[" +
      Dotted(100) + "]\n" + Dotted(100) +
      " = \"\\\"\"\n\"\"\"\n"
      "temperature = 1.5\n"
      "keep = [ # comment with a.b.c.d\n  \"a.b.c\",\n  '''x.y''',\n]\n"
      "[[providers]]\nname = \"p\"\nprices = { \"m.1.2.3\" = { input = 1.25, output = 2.5 } }\n"
      "extra_body = { when = 1979-05-27 07:32:00, list = [[1.5, 2.5], [{ a.b = 1 }]] }\n";
  Config cfg = Default();
  Error err = DecodeTOML(text, cfg);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.agent.temperature, 1.5);
}

TEST(ParserDepth, EveryLoaderRefusesTheFile) {
  for (const DeepCase& c : DeepCases()) {
    SCOPED_TRACE(c.name);
    testing::LoadHome home;
    const std::string project = home.InRoot("kestrune.toml");

    home.WriteUser(c.text);
    Result<Config> root = LoadForRoot(home.Root());
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().Text().starts_with("config " + home.UserPath() + ": toml: line "))
        << root.error().Text();
    EXPECT_FALSE(CredentialEnvNamesForRoot(home.Root()));

    home.WriteUser("");
    home.WriteProject(c.text);
    root = LoadForRoot(home.Root());
    ASSERT_FALSE(root);
    EXPECT_TRUE(root.error().Text().starts_with("config " + project + ": toml: line "))
        << root.error().Text();

    Config defaults = Default();
    detail::normalizeConfigForEdit(defaults);
    EXPECT_EQ(LoadForEdit(project), defaults);
    EXPECT_EQ(LoadForEditWithoutCredentials(project), defaults);
    EXPECT_FALSE(DecodeForEditStrictWithoutCredentials(c.text));
    EXPECT_FALSE(LoadFileForEdit(project));

    // A save reads the file first: it is refused and the file stays as it was.
    Error save = SaveForRoot(home.Root(), [](Config& cfg) {
      cfg.agent.max_steps = 7;
      return Error();
    });
    EXPECT_TRUE(save);
    EXPECT_EQ(fileutil::testing::ReadFileOrDie(project), c.text);
  }
}

}  // namespace
}  // namespace kestrune::config
