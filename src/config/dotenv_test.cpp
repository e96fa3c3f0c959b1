/*
 * Checks the dotenv parser on literal texts and the file loaders on files written into temporary
 * directories. The parser tests run tables of cases and compare the whole map or the exact error
 * text, so an extra pair or a reworded message fails. The loader tests share a fixture that points
 * KESTRUNE_HOME at one temporary directory and uses another as the workspace, which keeps the
 * credentials file and a project's .env apart.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include "base/env.h"
#include "config/roots.h"
#include "fileutil/test_util.h"

namespace kestrune::config {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// A hash ends an unquoted value only after a blank and once the value has begun: "A=a # one # two"
// gives "a", while "B=x#y" and "A=# not a comment" keep theirs.
TEST(ParseDotEnv, Syntax) {
  struct Case {
    std::string text;
    StringMap want;
  } cases[] = {
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"  # comment\n\n   A=1 # trailing comment\nB=x#y\n", {{"A", "1"}, {"B", "x#y"}}},
      {"A=# not a comment\nB= #also kept", {{"A", "# not a comment"}, {"B", "#also kept"}}},
      {"A=a # one # two", {{"A", "a"}}},
      {"export A=1\nexport\tB=2\nexportC=3", {{"A", "1"}, {"B", "2"}, {"exportC", "3"}}},
      {"A: yaml style\nB.c_d=1\nMY KEY=spaced", {{"A", "yaml style"}, {"B.c_d", "1"}, {"MY KEY", "spaced"}}},
      {"A='single $A \\n # kept'", {{"A", "single $A \\n # kept"}}},
      {"A=\"line\\nnext\\rret\\tx\\\\y\\\"q\"", {{"A", "line\nnext\rrettx\\y\"q"}}},
      {"A=\"it\\'s\"\nB='it\\'s'", {{"A", "it's"}, {"B", "it\\'s"}}},
      {"A=\"multi\nline\"", {{"A", "multi\nline"}}},
      {"A=\"x\" # comment\nB=2", {{"A", "x"}, {"B", "2"}}},
      {"A=\"\"\nB=''\nC=", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"A=\nB=2", {{"A", ""}, {"B", "2"}}},
      // References: earlier values of the same text only, never the process.
      {"A=one\nB=$A-${A}\nC=\"${A}s\"\nD='$A'", {{"A", "one"}, {"B", "one-one"}, {"C", "ones"}, {"D", "$A"}}},
      {"B=${LATER}x\nLATER=1", {{"B", "x"}, {"LATER", "1"}}},
      {"PATH_X=${HOME}", {{"PATH_X", ""}}},
      {"A=1\nB=\"\\$A\"\nC=\\$A\nD=$(A)\nE=$a\nF=$", {{"A", "1"}, {"B", "$A"}, {"C", "$A"}, {"D", "(A)"},
                                                  {"E", "$a"}, {"F", "$"}}},
      {"A=1\nA=2", {{"A", "2"}}},
      {"A=1\nlast line without separator", {{"A", "1"}, {"", "last line without separator"}}},
      {"", {}},
      {"# only a comment", {}},
  };
  // Gives the "PATH_X=${HOME}" case its meaning: the wanted value is empty, so a parser that fell
  // back to the process environment would produce "/home/x" and fail.
  ScopedEnv env("HOME", "/home/x");
  for (const Case& c : cases) {
    Result<StringMap> got = ParseDotEnv(c.text);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A key may hold blanks, so a line without a separator is only noticed at its line break. That is
// why "junk" after a closed quote is reported as a bad variable name: it starts a new statement.
TEST(ParseDotEnv, MalformedTextSpoilsTheWholeFile) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"GOOD=1\nBAD-KEY=2\n", "unexpected character \"-\" in variable name near \"BAD\""},
      {"GOOD=1\nno separator here\nNEXT=2", "unexpected character \"\\n\" in variable name near \"no separator here\""},
      {"A=\"never closed\nB=2", "unterminated quoted value A"},
      {"A='secret-value", "unterminated quoted value A"},
      {"A=\"x\" junk\nB=1", "unexpected character \"\\n\" in variable name near \"junk\""},
  };
  for (const Case& c : cases) {
    Result<StringMap> got = ParseDotEnv(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
    // Only the unterminated 'secret-value' case has this text in its input; there the message has
    // to name the key A instead.
    EXPECT_EQ(got.error().Text().find("secret-value"), std::string::npos);
  }
}

TEST(DotEnvFile, Filtered) {
  DotEnvFile f{"x", {{" A ", "1"}, {"", "dropped"}, {"B", "2"}}};
  EXPECT_EQ(f.filtered(), (StringMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(f.filtered([](std::string_view k) { return k == "B"; }), (StringMap{{"B", "2"}}));
  // Rejecting every key gives nullopt, not an empty map, so a returned map has at least one pair.
  EXPECT_EQ(f.filtered([](std::string_view) { return false; }), std::nullopt);
}

// HOMEBREW and KESTRUNEX are near misses: a variable name has to match whole, and the prefix
// includes its underscore.
TEST(DotEnv, ControlKeys) {
  struct Case {
    std::string key;
    bool control;
  } cases[] = {{"KESTRUNE_HOME", true}, {" kestrune_state_home ", true}, {"Kestrune_Anything", true},
               {"HOME", true},          {"home", true},                 {"APPDATA", true},
               {"USERPROFILE", true},   {"xdg_config_home", true},      {"XDG_CACHE_HOME", true},
               {"XDG_STATE_HOME", true}, {"  ", true},                  {"", true},
               {"HOMEBREW", false},     {"XDG_DATA_HOME", false},       {"API_BASE", false},
               {"KESTRUNEX", false}};
  for (const Case& c : cases) EXPECT_EQ(detail::isProjectDotEnvControlKey(c.key), c.control) << c.key;
}

class ProjectDotEnv : public ::testing::Test {
 protected:
  // env_ reads state_.path() while it is built, so state_ must stay declared before env_; members
  // are initialised in declaration order, whatever this list says.
  ProjectDotEnv() : env_({{"KESTRUNE_HOME", state_.path()}, {"KESTRUNE_STATE_HOME", std::nullopt}}) {}
  TempDir ws_, state_;
  ScopedEnv env_;
};

TEST_F(ProjectDotEnv, OffersOnlyNonControlKeys) {
  WriteFileOrDie(ws_.Join(".env"),
                 "kestrune_home=/evil\nHOME=/evil\nXDG_CONFIG_HOME=/evil\nAPI_BASE=https://x\nexport TOKEN_DIR=/t\n");
  EXPECT_EQ(detail::loadProjectDotEnvForExpansion(ws_.path()),
            (StringMap{{"API_BASE", "https://x"}, {"TOKEN_DIR", "/t"}}));

  // Three roads to nullopt follow: a file whose only key is filtered out, a malformed second line
  // that also costs the valid A=1, and a directory without a .env.
  WriteFileOrDie(ws_.Join(".env"), "HOME=/evil\n");
  EXPECT_EQ(detail::loadProjectDotEnvForExpansion(ws_.path()), std::nullopt);
  WriteFileOrDie(ws_.Join(".env"), "A=1\nBAD-KEY=2\n");
  EXPECT_EQ(detail::loadProjectDotEnvForExpansion(ws_.path()), std::nullopt);
  TempDir empty;
  EXPECT_EQ(detail::loadProjectDotEnvForExpansion(empty.path()), std::nullopt);
}

TEST_F(ProjectDotEnv, TheCredentialsFileIsNeverAProjectEnv) {
  WriteFileOrDie(state_.Join(".env"), "DEEPSEEK_API_KEY=sk-1\n", 0600);
  // Fixes the premise of the checks below: they speak about the credentials file only if its path
  // really is the file just written.
  ASSERT_EQ(UserCredentialsPath(), state_.Join(".env"));
  EXPECT_EQ(detail::loadProjectDotEnvForExpansion(state_.path()), std::nullopt);
  EXPECT_EQ(detail::loadProjectDotEnvForExpansion(state_.path() + "/sub/.."), std::nullopt);
}

TEST_F(ProjectDotEnv, LoadingAndSingleValues) {
  WriteFileOrDie(state_.Join(".env"), "KX_LOADED=new\n KX_OTHER = \"two\"\nKX_EMPTY=\n", 0600);
  // Lists the three keys before the load writes to them; KX_LOADED starts as "old" so that a
  // replacement can be told from a first assignment.
  ScopedEnv before({{"KX_LOADED", "old"}, {"KX_OTHER", std::nullopt}, {"KX_EMPTY", std::nullopt}});
  detail::loadDotEnvFileAs(state_.Join(".env"), "credentials", "");
  EXPECT_EQ(Getenv("KX_LOADED"), "new");  // replaces what the process had
  EXPECT_EQ(Getenv("KX_OTHER"), "two");
  EXPECT_EQ(Getenv("KX_EMPTY"), "");
  detail::loadDotEnvFileAs(state_.Join("missing.env"), "credentials", "");  // nothing happens

  EXPECT_EQ(detail::envFileValue(state_.Join(".env"), "KX_EMPTY"), "");
  EXPECT_EQ(detail::envFileValue(state_.Join(".env"), "KX_OTHER"), "two");
  // Single-value lookup respects case, unlike the control key check.
  EXPECT_EQ(detail::envFileValue(state_.Join(".env"), "kx_other"), std::nullopt);
  EXPECT_EQ(detail::envFileValue(state_.Join("missing.env"), "KX_OTHER"), std::nullopt);
}

}  // namespace
}  // namespace kestrune::config
