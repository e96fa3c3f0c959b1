#include "diff/change.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "diff/common_ends.h"
#include "diff/myers.h"
#include "fileutil/test_util.h"

namespace kestrune::diff {
namespace {

using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

std::string NumberedLines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(DiffBuild, SmallChanges) {
  Change c = Build("f.txt", "one\ntwo\n", "one\nTWO\n", "modify");
  EXPECT_EQ(c.added, 1);
  EXPECT_EQ(c.removed, 1);
  EXPECT_EQ(c.hunks, 1);
  EXPECT_EQ(c.diff, "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");
  EXPECT_EQ(c.mode, "");

  c = Build("new.txt", "", "a\nb\n", "create");
  EXPECT_EQ(c.added, 2);
  EXPECT_EQ(c.removed, 0);
  EXPECT_EQ(c.diff, "--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");

  c = Build("gone.txt", "a\n", "", "modify");
  EXPECT_EQ(c.diff, "--- a/gone.txt\n+++ b/gone.txt\n@@ -1 +0,0 @@\n-a\n");

  c = Build("f", "a\nb\n", "a\nb", "modify");
  EXPECT_EQ(c.diff, "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n");
  EXPECT_EQ(c.added, 1);
  EXPECT_EQ(c.removed, 1);

  c = Build("f", "same\n", "same\n", "modify");
  EXPECT_EQ(c.diff, "");
  EXPECT_EQ(c.hunks, 0);
  EXPECT_EQ(c.added + c.removed, 0);
}

TEST(DiffBuild, BinaryTexts) {
  for (auto [old_text, new_text] :
       {std::pair<std::string, std::string>{std::string("a\0b", 3), "ab"}, {"ab", std::string("\0", 1)}}) {
    Change c = Build("bin", old_text, new_text, "modify");
    EXPECT_TRUE(c.binary);
    EXPECT_EQ(c.diff, "");
    EXPECT_EQ(c.added + c.removed + c.hunks, 0);
  }
}

TEST(DiffBuild, PreviewLabelsAndHunkMerging) {
  BuildOptions opts;
  opts.mode = "preview";
  std::string old_text = NumberedLines(0, 30);
  std::string new_text = old_text;
  new_text.replace(new_text.find("line 5\n"), 7, "LINE 5\n");
  new_text.replace(new_text.find("line 12\n"), 8, "LINE 12\n");  // 6 lines apart: one hunk
  new_text.replace(new_text.find("line 20\n"), 8, "LINE 20\n");  // 7 lines apart: a new hunk
  Change c = BuildWithOptions("p", old_text, new_text, "modify", opts);
  EXPECT_EQ(c.mode, "preview");
  EXPECT_TRUE(c.diff.starts_with("--- before/p\n+++ after/p\n@@ -3,14 +3,14 @@\n")) << c.diff;
  EXPECT_NE(c.diff.find("\n@@ -18,7 +18,7 @@\n"), std::string::npos) << c.diff;
  EXPECT_EQ(c.hunks, 2);

  opts.mode = "patch";
  opts.old_label = "before/p";
  opts.new_label = "current/p";
  opts.context_lines = 0;
  c = BuildWithOptions("p", old_text, new_text, "modify", opts);
  EXPECT_EQ(c.mode, "");
  EXPECT_TRUE(c.diff.starts_with("--- before/p\n+++ current/p\n@@ -6 +6 @@\n-line 5\n+LINE 5\n")) << c.diff;
  EXPECT_EQ(c.hunks, 3);
}

TEST(DiffBuild, SizeGuard) {
  // A window of exactly 2000 lines still gets a real diff; 2001 gets the note.
  std::string old_text = "head\n" + NumberedLines(0, 1000) + "tail\n";
  std::string new_text = "head\n" + NumberedLines(5000, 6000) + "tail\n";
  Change c = Build("big", old_text, new_text, "modify");
  EXPECT_EQ(c.hunks, 1);
  EXPECT_EQ(c.added, 1000);
  EXPECT_EQ(c.removed, 1000);

  new_text = "head\n" + NumberedLines(5000, 6001) + "tail\n";
  c = Build("big", old_text, new_text, "modify");
  EXPECT_EQ(c.hunks, 0);
  EXPECT_EQ(c.added, 1001);
  EXPECT_EQ(c.removed, 1000);
  EXPECT_EQ(c.diff, "(diff omitted: change too large to render \xE2\x80\x94 +1001 / -1000 lines)");

  // A line moved from the top to the bottom of a large file counts as nothing.
  std::string lines = NumberedLines(0, 3000);
  std::string moved = NumberedLines(1, 3000) + "line 0\n";
  c = Build("moved", lines, moved, "modify");
  EXPECT_EQ(c.added, 0);
  EXPECT_EQ(c.removed, 0);
  EXPECT_EQ(c.diff, "(diff omitted: change too large to render \xE2\x80\x94 +0 / -0 lines)");
}

// The guard counts lines as splitLines cuts them, so a last line that gains or
// loses only its newline is still an equal line at either end of the window.
TEST(DiffBuild, SizeGuardCountsLastLinesWithoutNewlines) {
  struct Case {
    std::string old_text, new_text;
    bool rendered;
  } cases[] = {
      {"head\n" + NumberedLines(0, 1000) + "tail", "head\n" + NumberedLines(5000, 6000) + "tail\n", true},
      {"head\n" + NumberedLines(0, 1000) + "tail\n", "head\n" + NumberedLines(5000, 6001) + "tail", false},
      {NumberedLines(0, 1000) + "tail", NumberedLines(5000, 6000) + "tail", true},
      {"head", "head\n" + NumberedLines(0, 2000), true},
      {"head", "head\n" + NumberedLines(0, 2001), false},
      {"\n", NumberedLines(0, 1999), true},
      {"\n", NumberedLines(0, 2000), false},
      {NumberedLines(0, 3000) + "last", NumberedLines(0, 3000) + "last\n", true},
  };
  for (const auto& c : cases) {
    Change ch = Build("f", c.old_text, c.new_text, "modify");
    EXPECT_EQ(ch.hunks > 0, c.rendered) << ch.diff.substr(0, 200);
  }
}

// Files of short lines put hundreds of newlines into each block the counter reads
// at once; every one of them still counts, for the guard and for the hunks.
TEST(DiffBuild, ShortLinesAreAllCounted) {
  auto repeat = [](std::string_view line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
  };
  EXPECT_EQ(detail::countNewlines(repeat("\n", 5000)), 5000u);
  Change c = Build("f", repeat("o\n", 300), repeat("n\n", 299), "modify");
  EXPECT_EQ(c.diff.substr(0, c.diff.find('\n', c.diff.find("@@"))), "--- a/f\n+++ b/f\n@@ -1,300 +1,299 @@");
  EXPECT_EQ(c.removed, 300);
  c = Build("f", repeat("o\n", 1001), repeat("n\n", 1000), "modify");
  EXPECT_EQ(c.diff, "(diff omitted: change too large to render \xE2\x80\x94 +1000 / -1001 lines)");
}

// A one-line change deep in a large file, and one at its unterminated end: the
// hunks GNU diff -u writes, line numbers included.
TEST(DiffBuild, SmallChangesInALargeFileMatchGnuDiff) {
  TempDir tmp;
  const std::string a = NumberedLines(0, 200000) + "end without newline";
  std::string deep = a;
  const std::string from = "line 123456\n";
  deep.replace(deep.find(from), from.size(), "line 123456 changed\n");
  for (const std::string& b : {deep, a + " grows", a + "\n", NumberedLines(0, 200000)}) {
    WriteFileOrDie(tmp.Join("a"), a);
    WriteFileOrDie(tmp.Join("b"), b);
    std::string cmd = "diff -u '" + tmp.Join("a") + "' '" + tmp.Join("b") + "' > '" + tmp.Join("gnu") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 256);
    std::string gnu = ReadFileOrDie(tmp.Join("gnu"));
    Change c = Build("f", a, b, "modify");
    auto body = [](const std::string& d) { return d.substr(d.find('\n', d.find('\n') + 1) + 1); };
    EXPECT_EQ(body(c.diff), body(gnu));
    EXPECT_EQ(c.hunks, 1);
  }
}

TEST(DiffBuild, JsonKeys) {
  Change c = Build("f", "a\n", "b\n", "modify");
  c.correlation = "op-1";
  Json j = c;
  EXPECT_EQ(j.dump(),
            R"({"path":"f","kind":"modify","old_text":"a\n","new_text":"b\n","added":1,"removed":1,)"
            R"("diff":"--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n","binary":false,"hunks":1})");
  Change back;
  ASSERT_FALSE(ChangeFromJson(j, &back));
  EXPECT_EQ(back.diff, c.diff);
  EXPECT_EQ(back.correlation, "");
  EXPECT_TRUE(ChangeFromJson(Json{{"added", "x"}}, &back));
}

TEST(DiffToUnified, RefusesEditsOffLineBoundaries) {
  std::vector<Edit> edits = {{1, 2, "x"}};
  EXPECT_FALSE(ToUnified("a", "b", "abc\n", edits, 3));
  edits = {{4, 4, "x\n"}, {0, 4, ""}};
  EXPECT_FALSE(ToUnified("a", "b", "abc\ndef\n", edits, 3));
}

// Random texts over a small alphabet of lines: the diff that GNU patch applies must
// give the new text, and the counts must be those of a minimal edit script.
TEST(DiffLineEdits, RandomTextsPatchBackMinimally) {
  std::mt19937 rng(12345);
  TempDir tmp;
  auto random_text = [&](int max_lines) {
    std::string s;
    int n = static_cast<int>(rng() % static_cast<unsigned>(max_lines + 1));
    for (int i = 0; i < n; ++i) s += std::string(1, static_cast<char>('a' + rng() % 4)) + "\n";
    if (!s.empty() && rng() % 4 == 0) s.pop_back();
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::string a = random_text(25), b = random_text(25);
    if (a == b) continue;
    Change c = Build("f", a, b, "modify");
    ASSERT_GT(c.hunks, 0) << a << "|" << b;

    // Minimal: added + removed == |a| + |b| - 2 * LCS, counting lines with their ends.
    auto la = detail::splitLines(a).lines, lb = detail::splitLines(b).lines;
    std::vector<std::string> xa(la.begin(), la.end()), xb(lb.begin(), lb.end());
    if (!a.empty() && a.back() != '\n') xa.back() += "<eof>";
    if (!b.empty() && b.back() != '\n') xb.back() += "<eof>";
    std::vector<std::vector<int>> lcs(xa.size() + 1, std::vector<int>(xb.size() + 1, 0));
    for (size_t i = 1; i <= xa.size(); ++i) {
      for (size_t j = 1; j <= xb.size(); ++j) {
        lcs[i][j] = xa[i - 1] == xb[j - 1] ? lcs[i - 1][j - 1] + 1 : std::max(lcs[i - 1][j], lcs[i][j - 1]);
      }
    }
    EXPECT_EQ(c.added + c.removed, static_cast<int>(xa.size() + xb.size()) - 2 * lcs[xa.size()][xb.size()]);

    WriteFileOrDie(tmp.Join("old"), a);
    WriteFileOrDie(tmp.Join("d.patch"), c.diff);
    std::string cmd =
        "patch -s -o '" + tmp.Join("out") + "' '" + tmp.Join("old") + "' < '" + tmp.Join("d.patch") + "'";
    int rc = std::system(cmd.c_str());
    ASSERT_EQ(rc, 0) << c.diff;
    ASSERT_EQ(ReadFileOrDie(tmp.Join("out")), b) << c.diff;
  }
}

// Where the change is unambiguous (unique lines), the hunks are those GNU diff -u
// writes, byte for byte after the two header lines.
TEST(DiffLineEdits, MatchesGnuDiffOnScatteredChanges) {
  TempDir tmp;
  std::string a, b;
  for (int i = 0; i < 400; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    a += line;
    if (i % 37 == 5) b += "changed " + std::to_string(i) + "\n";
    if (i % 53 != 9) b += line;  // some lines deleted
    if (i % 61 == 0) b += "inserted " + std::to_string(i) + "\n";
  }
  b += "tail without newline";
  WriteFileOrDie(tmp.Join("a"), a);
  WriteFileOrDie(tmp.Join("b"), b);
  std::string cmd = "diff -u '" + tmp.Join("a") + "' '" + tmp.Join("b") + "' > '" + tmp.Join("gnu") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 256);  // exit status 1: the files differ
  std::string gnu = ReadFileOrDie(tmp.Join("gnu"));
  Change c = Build("f", a, b, "modify");
  auto body = [](const std::string& d) { return d.substr(d.find('\n', d.find('\n') + 1) + 1); };
  EXPECT_EQ(body(c.diff), body(gnu));
}

// With no context lines a pure insertion or deletion has an empty side below the
// top. Its header names the line before it with count 0, as GNU diff writes it; the
// start alone would be read back as a one-line range.
TEST(DiffLineEdits, EmptySidesWithoutContextNameTheLineBefore) {
  TempDir tmp;
  struct Case {
    std::string old_text, new_text, header;
  } cases[] = {
      {NumberedLines(0, 8), NumberedLines(0, 5) + "new\n" + NumberedLines(5, 8), "@@ -5,0 +6 @@\n"},
      {NumberedLines(0, 8), NumberedLines(0, 5) + NumberedLines(6, 8), "@@ -6 +5,0 @@\n"},
      {"a\n", "new\na\n", "@@ -0,0 +1 @@\n"},
  };
  for (const auto& c : cases) {
    BuildOptions opts;
    opts.context_lines = 0;
    Change ch = BuildWithOptions("f", c.old_text, c.new_text, "modify", opts);
    EXPECT_NE(ch.diff.find("\n" + c.header), std::string::npos) << ch.diff;

    WriteFileOrDie(tmp.Join("old"), c.old_text);
    WriteFileOrDie(tmp.Join("new"), c.new_text);
    std::string cmd =
        "diff -U0 '" + tmp.Join("old") + "' '" + tmp.Join("new") + "' > '" + tmp.Join("gnu") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 256);
    std::string gnu = ReadFileOrDie(tmp.Join("gnu"));
    auto body = [](const std::string& d) { return d.substr(d.find('\n', d.find('\n') + 1) + 1); };
    EXPECT_EQ(body(ch.diff), body(gnu));
  }
}

}  // namespace
}  // namespace kestrune::diff
