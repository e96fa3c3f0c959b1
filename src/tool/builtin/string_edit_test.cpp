/*
 * Pins down which search wins for an old-string edit, which bytes the edit replaces, and the exact
 * wording of the errors. A table runs whole edits through applyOldStringEdit, while the later
 * tests call the range finder, the nearest-line search and the line summary directly, where an
 * edit's result alone would not show offsets or hints. Contents are short literals, so offsets and
 * line numbers can be counted by hand.
 */
#include "tool/builtin/string_edit.h"

#include <gtest/gtest.h>

namespace kestrune::tool::builtin {
namespace {

struct EditCase {
  std::string name;
  std::string content, old_text, new_text;
  bool replace_all = false;
  std::string want;  // the content after the edit ("" with want_replacements 0: unchanged)
  int want_replacements = 0;
  int want_matches = 0;
  bool want_tolerant = false;
};

// The rows cover exact, "\r\n" and tolerant matches, each with its count. In the row where mode 1
// wins, no exact match exists because the second line has trailing blanks; trimming finds that
// line alone, so the result is one match. Had tabs been expanded at once, both lines would match
// and the edit would be refused.
TEST(ApplyOldStringEditTest, Table) {
  const std::vector<EditCase> cases = {
      {"exact unique", "a\nb\nc\n", "b\n", "X\n", false, "a\nX\nc\n", 1, 1, false},
      {"empty new text deletes", "a\nb\nc\n", "b\n", "", false, "a\nc\n", 1, 1, false},
      {"exact not unique", "x\nx\nx\n", "x", "y", false, "", 0, 3, false},
      {"exact replace_all", "x\nx\nx\n", "x", "y", true, "y\ny\ny\n", 3, 3, false},
      {"LF old text in CRLF file is exact", "a\r\nb\r\nc\r\n", "a\nb\n", "x\ny\n", false, "x\r\ny\r\nc\r\n",
       1, 1, false},
      {"CRLF trailing blanks: tolerant, last line ending kept", "a  \r\nb\r\nc\r\n", "a\nb", "x\ny", false,
       "x\r\ny\r\nc\r\n", 1, 1, true},
      {"trailing blanks", "if x {  \n  y()\n}\n", "if x {\n  y()\n", "if z {\n  y()\n", false,
       "if z {\n  y()\n}\n", 1, 1, true},
      {"tab against four spaces (mode 2)", "\tfoo\nbar\n", "    foo\n", "    baz\n", false, "    baz\nbar\n",
       1, 1, true},
      {"mode 1 wins over mode 2", "\tfoo\n    foo  \n", "    foo\n", "X\n", false, "\tfoo\nX\n", 1, 1, true},
      {"read_file prefixes on every line", "foo\nbar\n", "     1→foo\n     2→bar\n", "baz\n", false, "baz\n",
       1, 1, true},
      {"read_file prefixes with tabs (mode 4)", "\tfoo\nbar\n", "  1→    foo\n  2→bar\n", "baz\n", false,
       "baz\n", 1, 1, true},
      {"prefixes on only some lines: not stripped", "foo\nbar\n", "1→foo\nbar\n", "baz\n", false, "", 0, 0,
       false},
      {"new text inserted unchanged, prefixes included", "x  \ny\n", "x\ny\n", "1→a\nb\n", false, "1→a\nb\n",
       1, 1, true},
      {"leading blanks never tolerated", "  foo\n  bar\n", "foo\nbar", "x", false, "", 0, 0, false},
      {"two tolerant matches: not unique", "a \nb\na \nb\n", "a\nb\n", "X\n", false, "", 0, 2, false},
      {"two tolerant matches with replace_all", "a \nb\na \nb\n", "a\nb\n", "X\n", true, "X\nX\n", 2, 2,
       true},
      {"last line without newline: exact", "a\nlast", "last", "NEW", false, "a\nNEW", 1, 1, false},
      {"last line without newline: tolerant to the end", "a\nlast", "last  ", "NEW", false, "a\nNEW", 1, 1,
       true},
      {"old line with newline needs one in the file", "a\nb  ", "b\n", "X", false, "", 0, 0, false},
      {"old text longer than content", "a\n", "a\nb\nc\n", "X", false, "", 0, 0, false},
      {"not found", "alpha\n", "beta", "X", false, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldStringEdit got = applyOldStringEdit(c.content, c.old_text, c.new_text, c.replace_all);
    EXPECT_EQ(got.replacements, c.want_replacements);
    EXPECT_EQ(got.matches, c.want_matches);
    EXPECT_EQ(got.tolerant, c.want_tolerant);
    // For a refused edit the input itself is expected back, so want is not looked at in those
    // rows.
    EXPECT_EQ(got.content, c.want_replacements == 0 ? c.content : c.want);
  }
}

// In "x \r\ny\r\n" the first line spans bytes 0 to 4. Range 0-2 covers the "x" and its trailing
// blank, and 0-4 covers the "\r\n" as well. In "a\n\n" the old " " trims to nothing and matches
// the empty second line, whose "\n" at byte 2 stays outside the range.
TEST(FuzzyEditRangesTest, RangeStopsBeforeTheLineEnding) {
  // The old text does not end in a newline: the range keeps the file's "\r\n".
  EXPECT_EQ(fuzzyEditRanges("x \r\ny\r\n", "x"), (std::vector<EditRange>{{0, 2}}));
  // It does: the range takes the whole line.
  EXPECT_EQ(fuzzyEditRanges("x \r\ny\r\n", "x\n"), (std::vector<EditRange>{{0, 4}}));
  // A line that is only "\n".
  EXPECT_EQ(fuzzyEditRanges("a\n\n", "a\n "), (std::vector<EditRange>{{0, 2}}));
  EXPECT_TRUE(fuzzyEditRanges("", "x").empty());
}

TEST(OldStringErrorsTest, NotFoundNamesTheNearestLine) {
  const std::string content = "package main\n\nfunc main() {\n\treturn \"x\"\n}\n";
  EXPECT_EQ(
      oldStringNotFoundError("/w/m.go", "  7→func mainX() {\n", content).Text(),
      "old_string not found in /w/m.go (nearest line 3: \"func main() {\"). Re-read the current file before "
      "retrying; if several related edits target the same area, combine the final replacements in one "
      "multi_edit call.");
  // The line is quoted with Go's escapes.
  EXPECT_EQ(nearestContentLine("return \"y\"", content).text, "\treturn \"x\"");
  // Indentation is ignored in the comparison, yet the message shows the line as the file has it,
  // tab included. The shared start is the eight bytes up to and including the opening quote.
  EXPECT_NE(oldStringNotFoundError("/w/m.go", "return \"y\"", content)
                .Text()
                .find(R"((nearest line 4: "\treturn \"x\""))"),
            std::string::npos);
}

TEST(OldStringErrorsTest, NoHintBelowThreeCommonBytes) {
  // A lone closing brace shares at most one byte with any line.
  EXPECT_FALSE(nearestContentLine("}\nmissing()\n", "}\nfoo\n").found);
  // An empty first line leaves no key, so the search ends before it looks at the content.
  EXPECT_FALSE(nearestContentLine("\n", "foo\n").found);
  // Only "fo" is shared, one byte short of the threshold.
  EXPECT_FALSE(nearestContentLine("fox", "for\n").found);
  // With the content's indentation trimmed, "for " gives four shared bytes, enough for a hint.
  EXPECT_TRUE(nearestContentLine("for x", "  for y\n").found);
  EXPECT_EQ(
      oldStringNotFoundError("p", "}\nmissing()", "}\n").Text(),
      "old_string not found in p. Re-read the current file before retrying; if several related edits target "
      "the same area, combine the final replacements in one multi_edit call.");
}

TEST(OldStringErrorsTest, NotUniqueSummaryListsFiveLines) {
  std::string content;
  for (int line = 1; line <= 36; ++line) content += (line % 6 == 3) ? "  return nil\n" : "x\n";
  // The leading empty line of the old text is skipped, and the key is "return nil" without its
  // indentation.
  EXPECT_EQ(oldStringMatchLineSummary("\n  return nil\n", content, 5),
            "; matching lines include 3, 9, 15, 21, 27, ...");
  EXPECT_EQ(oldStringNotUniqueError("f.go", "return nil", content, 6, false).Text(),
            "old_string is not unique in f.go (6 matches); matching lines include 3, 9, 15, 21, 27, ...; add "
            "nearby "
            "unique code, not just repeated separator lines");
  // Two lines stay under the limit, so no ellipsis follows, and the last argument adds the
  // replace_all advice.
  EXPECT_EQ(oldStringNotUniqueError("f.go", "x", "x\r\nx\r\n", 2, true).Text(),
            "old_string is not unique in f.go (2 matches); matching lines include 1, 2; add nearby unique "
            "code, not "
            "just repeated separator lines, or set replace_all if every match should change");
  // Blank old text has no line to look for, and a limit of 0 likewise gives an empty summary.
  EXPECT_EQ(oldStringMatchLineSummary(" \n", content, 5), "");
  EXPECT_EQ(oldStringMatchLineSummary("return", content, 0), "");
}

TEST(ToCRLFTest, MixedEndingsBecomeCRLF) {
  // The ending that is already "\r\n" must not become "\r\r\n".
  EXPECT_EQ(toCRLF("a\r\nb\nc"), "a\r\nb\r\nc");
}

}  // namespace
}  // namespace kestrune::tool::builtin
