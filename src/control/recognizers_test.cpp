/*
 * Checks the readings of user input, and the branch and rewind argument parsers, with tables of
 * inputs and expected results. The text readings need nothing but strings, while the file test
 * builds a small workspace on disk. The tests share no state and may run in any order. In the
 * loops a failed check prints its input, which tells the row.
 */
#include "control/recognizers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control/command_args.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// Each input goes through both functions, so a row also shows that a line taken by one is refused
// by the other. An empty string and nullopt differ: "/remember" is a command with an empty note,
// while "# " is no note at all.
TEST(Recognizers, NotesAndRemember) {
  struct Case {
    std::string_view input;
    std::optional<std::string> note, remember;
  } cases[] = {
      {"# keep tabs", "keep tabs", std::nullopt},
      {"  #\tindented  ", "indented", std::nullopt},
      {"# ", std::nullopt, std::nullopt},  // trimmed first: "#" alone
      {"#word", std::nullopt, std::nullopt},
      {"# two\nlines", std::nullopt, std::nullopt},
      {"/remember", std::nullopt, ""},
      {"/remember   spaced note  ", std::nullopt, "spaced note"},
      {"/remember\tafter tab", std::nullopt, "after tab"},
      {"/remembered", std::nullopt, std::nullopt},
      {"# buy milk", "buy milk", std::nullopt},
      {"#\tbuy milk", "buy milk", std::nullopt},
      {"#buy milk", std::nullopt, std::nullopt},
      {"# a\nsecond line", std::nullopt, std::nullopt},
      {"# Heading\n\nA pasted document", std::nullopt, std::nullopt},
      {"/remember   use tabs  ", std::nullopt, "use tabs"},
      {"/remembering x", std::nullopt, std::nullopt},
      {"/Remember x", std::nullopt, std::nullopt},
      {"/remember\nnext", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MemoryQuickAddNote(c.input), c.note) << c.input;
    EXPECT_EQ(RememberCommandNote(c.input), c.remember) << c.input;
  }
}

// Covers flags in upper and lower case, a later research flag winning over an earlier one, and
// words that stop the flags. In rows that are no goal command the columns after is_goal are not
// read.
TEST(Recognizers, GoalCommand) {
  using A = GoalAction;
  using M = GoalResearchMode;
  struct Case {
    std::string_view input;
    bool is_goal;
    A action;
    std::string text;
    bool strict;
    M mode;
  } cases[] = {
      {"/goal", true, A::kShow, "", false, M::kAuto},
      {"/goal STATUS", true, A::kShow, "", false, M::kAuto},
      {"/goal\tDone", true, A::kClear, "", false, M::kAuto},
      {"/goal --Strict --deep Ship The Parser", true, A::kSet, "Ship The Parser", true, M::kResearch},
      {"/goal --no-research fix it", true, A::kSet, "fix it", false, M::kSimple},
      {"/goal --simple --auto-research off", true, A::kClear, "", false, M::kResearch},
      {"/goal --strict", true, A::kShow, "", true, M::kAuto},
      {"/goals", false, A::kShow, "", false, M::kAuto},
      {"/goal\nnext", false, A::kShow, "", false, M::kAuto},
      {"/goal status", true, A::kShow, "", false, M::kAuto},
      {"/goal Stop", true, A::kClear, "", false, M::kAuto},
      {"/goal stop now", true, A::kSet, "stop now", false, M::kAuto},
      {"/goal --deep --strict fix the flaky test", true, A::kSet, "fix the flaky test", true, M::kResearch},
      {"/goal --deep --simple x", true, A::kSet, "x", false, M::kSimple},
      {"/goal --fast x", true, A::kSet, "--fast x", false, M::kAuto},
      {"/goal fix it --deep", true, A::kSet, "fix it --deep", false, M::kAuto},  // flags only lead
      {"/goal  --RESEARCH \t  Mixed Case  ", true, A::kSet, "Mixed Case", false, M::kResearch},
      {"/goal --deep\u00a0x", true, A::kSet, "x", false, M::kResearch},  // Unicode white space
      {"/goal --strict\u3000--simple", true, A::kShow, "", true, M::kSimple},
      {"/GOAL x", false, A::kShow, "", false, M::kAuto},
      {"/goal--deep x", false, A::kShow, "", false, M::kAuto},
  };
  for (const auto& c : cases) {
    auto got = ParseGoalCommand(c.input);
    // An ASSERT, because the checks below read through got; a row that wrongly gave nothing must
    // stop here.
    ASSERT_EQ(got.has_value(), c.is_goal) << c.input;
    if (!got) continue;
    EXPECT_EQ(got->action, c.action) << c.input;
    EXPECT_EQ(got->text, c.text) << c.input;
    EXPECT_EQ(got->strict, c.strict) << c.input;
    EXPECT_EQ(got->research_mode, c.mode) << c.input;
  }
  using detail::leadingGoalToken;
  using Token = std::pair<std::string_view, std::string_view>;
  // The token function drops a single white-space character, so the second blank remains;
  // parseLeadingGoalFlags trims it before the next token.
  EXPECT_EQ(leadingGoalToken("--deep  x"), Token("--deep", " x"));
  // U+3000 is one character of three bytes, and all three must go.
  EXPECT_EQ(leadingGoalToken("--deep\u3000x"), Token("--deep", "x"));
  EXPECT_EQ(leadingGoalToken("alone"), Token("alone", ""));

  // A mixed run of blank, line break and tab becomes one blank, which keeps a notice on one line.
  EXPECT_EQ(ShortGoalForNotice("a \n\t b"), "a b");
  std::string long_goal(170, 'x');
  EXPECT_EQ(ShortGoalForNotice(long_goal), std::string(160, 'x') + "...");
  std::string wide;
  // 161 characters of two bytes make 322 bytes. The cut after 160 characters falls at byte 320;
  // counting bytes would have kept only 80 of them.
  for (int i = 0; i < 161; ++i) wide += "é";
  EXPECT_EQ(ShortGoalForNotice(wide), wide.substr(0, 320) + "...");  // cut at characters, not bytes
}

TEST(Recognizers, SlashLines) {
  EXPECT_TRUE(SlashCodeCommentLine("  // a comment"));
  EXPECT_TRUE(SlashCodeCommentLine("/* block */"));
  EXPECT_FALSE(SlashCodeCommentLine("/compact"));
  EXPECT_TRUE(SlashPathLikeLine("/usr/lib is missing"));
  EXPECT_FALSE(SlashPathLikeLine("/branch a/b"));  // the further "/" is not in the first word
  // Nothing follows the first character, so there is no further "/" to find.
  EXPECT_FALSE(SlashPathLikeLine("/"));
}

// Lines that name files: as an absolute path anywhere, and as a first word read from
// the workspace root, with the locations that tools print after a name.
TEST(Recognizers, FileLines) {
  TempDir tmp;
  // One level below the temporary folder, so that outside.txt can lie beside the workspace and
  // still be removed with it.
  const std::string ws = tmp.Join("ws");
  ASSERT_EQ(::mkdir(ws.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((ws + "/src").c_str(), 0755), 0);
  WriteFileOrDie(ws + "/src/main.go", "package main\n");
  WriteFileOrDie(tmp.Join("outside.txt"), "secret\n");
  // By its name the link lies in the workspace, and it leads to an existing file, so only the
  // check of the resolved path can refuse it.
  ASSERT_EQ(::symlink(tmp.Join("outside.txt").c_str(), (ws + "/leak").c_str()), 0);

  // The blanks must go before the quotes, since they stand outside them here.
  EXPECT_EQ(FileRefLine(" \"" + ws + "/src/main.go\" "), "@" + ws + "/src/main.go");
  EXPECT_EQ(FileRefLine(ws + "/src"), std::nullopt);  // a directory
  EXPECT_EQ(FileRefLine(ws + "/none"), std::nullopt);

  // The path in want is relative to the workspace, whether the line gave it from the workspace
  // root or as an absolute path. In the last row ":x" is no location, so the word stays whole and
  // names no file.
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"/src/main.go why does this fail", "@src/main.go"},
      {"/src/main.go:12 fix", "@src/main.go"},
      {"/src/main.go:12:5: undefined x", "@src/main.go"},
      {"'/src/main.go' look", "@src/main.go"},
      {"/src/main.go), look", "@src/main.go"},
      {ws + "/src/main.go:3", "@src/main.go"},
      {"//src/main.go", std::nullopt},
      {"/src", std::nullopt},
      {"/leak", std::nullopt},                  // a link that leaves the workspace
      {"/../outside.txt", std::nullopt},        // a name that climbs out of it
      {tmp.Join("outside.txt"), std::nullopt},  // an absolute path outside it
      {"/src/main.go:x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SlashPathLineRef(c.line, ws), c.want) << c.line;
  // Without a workspace root the path is taken as written.
  EXPECT_EQ(SlashPathLineRef(ws + "/src/main.go:12 fix", ""), "@" + ws + "/src/main.go");
  // A directory gives no reference even when no root limits the search.
  EXPECT_EQ(SlashPathLineRef(ws + "/src why", ""), std::nullopt);
}

// A leading number in a branch argument is the turn and the rest is the name, so "3   fix parser"
// gives 3 and "fix parser". With no number the whole text is the name, yet 0 and negative numbers
// are refused and do not become names.
TEST(CommandArgs, BranchAndRewind) {
  struct BranchCase {
    std::string_view arg;
    bool ok;
    std::optional<int64_t> turn;
    std::string name;
  } branches[] = {
      {"", true, std::nullopt, ""},
      {"  3   fix parser  ", true, 3, "fix parser"},
      {"+2", true, 2, ""},
      {"feature x", true, std::nullopt, "feature x"},
      {"0 name", false, std::nullopt, ""},
      {"-4", false, std::nullopt, ""},
  };
  for (const auto& c : branches) {
    auto got = ParseBranchTarget(c.arg);
    ASSERT_EQ(got.has_value(), c.ok) << c.arg;
    // The refused rows must all give the same usage text, whatever was wrong with the number.
    if (!got) {
      EXPECT_EQ(got.error().Text(), kBranchUsage);
      continue;
    }
    EXPECT_EQ(got->turn, c.turn) << c.arg;
    EXPECT_EQ(got->name, c.name) << c.arg;
  }

  // The gap is deliberate: an empty argument must give 5, the last turn listed, and not 3, the
  // count of turns.
  const std::vector<int64_t> turns{1, 2, 5};
  struct RewindCase {
    std::string_view arg;
    std::vector<int64_t> turns;
    // Empty when the row must succeed; turn and scope are compared only then.
    std::string err;
    int64_t turn;
    RewindScope scope;
  } rewinds[] = {
      {"", turns, "", 5, RewindScope::kBoth},
      {"", {}, "no checkpoints available", 0, RewindScope::kBoth},
      {"2", turns, "", 2, RewindScope::kBoth},
      {"2 CODE extra", turns, "", 2, RewindScope::kCode},
      {"-1 conversation", turns, "", -1, RewindScope::kConversation},
      {"two", turns, "invalid turn: strconv.Atoi: parsing \"two\": invalid syntax", 0, RewindScope::kBoth},
      {"2 Files", turns, "unknown scope \"Files\"", 0, RewindScope::kBoth},
  };
  // The rows show that the scope is read in any case, that words after it are ignored, that -1 is
  // passed on although it is not listed, and that an unknown scope is quoted as typed.
  for (const auto& c : rewinds) {
    auto got = parseRewind(c.arg, c.turns);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.arg << ": " << got.error().Text();
    EXPECT_EQ(got->turn, c.turn) << c.arg;
    EXPECT_EQ(got->scope, c.scope) << c.arg;
  }
  // One above the largest int64_t must be refused and must not wrap around.
  EXPECT_FALSE(ParseDecimal("9223372036854775808"));
  // The smallest value has no positive counterpart in int64_t, so a parser that read the digits
  // first and then negated them would overflow here.
  EXPECT_EQ(ParseDecimal("-9223372036854775808").value(), INT64_MIN);
}

}  // namespace
}  // namespace kestrune::control
