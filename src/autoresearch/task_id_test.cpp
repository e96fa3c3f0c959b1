/*
 * Checks the identifier functions with tables of input and expected output, including non-ASCII
 * text, broken UTF-8 and names that would be dangerous as paths. No files or store are involved.
 */
#include "autoresearch/task_id.h"

#include <gtest/gtest.h>

namespace kestrune::autoresearch::detail {
namespace {

// The rows cover collapsing, trimming and the "task" fallback for texts that leave no ASCII letter
// or digit.
TEST(Slugify, Cases) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"Fix login!", "fix-login"},
      {"fix-login", "fix-login"},
      {"  FIX   Login  ", "fix-login"},
      {"修复登录", "task"},                       // only non-ASCII letters
      {"Größe messen", "gr-e-messen"},            // each non-ASCII run is one hyphen
      {"---", "task"},
      {"", "task"},
      {"\xff\xfe bad bytes", "bad-bytes"},
      {"v2.0 release", "v2-0-release"},
      {"\u212A", "k"},  // KELVIN SIGN lower-cases to ASCII k, as in Go
  };
  for (const auto& c : cases) {
    std::string got = slugify(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The first input gives a 60-byte slug, cut to 55 letters and a hyphen, then trimmed to 55. In the
// last one the trailing hyphen goes before the length is checked, so 56 letters remain uncut.
TEST(Slugify, CutAt56BytesWithoutTrailingHyphen) {
  const std::string a55(55, 'a');
  EXPECT_EQ(slugify(a55 + " bbbb"), a55);  // the cut leaves "-" at byte 56
  EXPECT_EQ(slugify(std::string(80, 'x')), std::string(56, 'x'));
  EXPECT_EQ(slugify(std::string(56, 'y') + "!"), std::string(56, 'y'));
}

// The row with a NUL byte passes an explicit length of 3, because a plain literal would end at the
// NUL and be judged as "a".
TEST(ValidateTaskID, Cases) {
  struct Case {
    std::string_view id, want_err;
  } cases[] = {
      {"20260101-000000-task", ""},
      {"  abc.d_e-f  ", ""},  // judged trimmed
      {"", "autoresearch: task id is required"},
      {" \t", "autoresearch: task id is required"},
      {"a..b", R"(autoresearch: unsafe task id "a..b")"},
      {"..", R"(autoresearch: unsafe task id "..")"},
      {"a/b", R"(autoresearch: unsafe task id "a/b")"},
      {"a\\b", R"(autoresearch: unsafe task id "a\\b")"},
      {".hidden", R"(autoresearch: unsafe task id ".hidden")"},
      {"-rf", R"(autoresearch: unsafe task id "-rf")"},
      {"a b", R"(autoresearch: unsafe task id "a b")"},
      {std::string_view("a\0b", 3), R"(autoresearch: unsafe task id "a\x00b")"},
      {"naïve", R"(autoresearch: unsafe task id "naïve")"},
  };
  for (const auto& c : cases) {
    Error err = validateTaskID(c.id);
    // An Error without a failure has empty text, so an empty want_err stands for an accepted id.
    EXPECT_EQ(err.Text(), c.want_err) << c.id;
  }
}

// The zone offset is subtracted before formatting, 05:06:07 less two hours, and the 999
// nanoseconds do not appear in the name.
TEST(TaskIDBase, TimeInUTCAndSlug) {
  // 2026-03-04T05:06:07+02:00 is 03:06:07 UTC.
  Time t = Time::Date(2026, 3, 4, 5, 6, 7, 999, 2 * 3600);
  EXPECT_EQ(taskIDBase(t, "Speed up the build"), "20260304-030607-speed-up-the-build");
  EXPECT_EQ(taskIDBase(t, "调查"), "20260304-030607-task");
}

// The "a..b" row shows that the search does not validate: it returns an id that validateTaskID
// refuses. A slash ends the capture, so a path to a file inside the task yields just the id.
TEST(GoalTextTaskID, Cases) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"resume /w/.kestrune/autoresearch/20260101-000000-x/ please", "20260101-000000-x"},
      {".kestrune/autoresearch/abc", "abc"},
      {"see .kestrune/autoresearch/a.b_c-d/state/progress.json", "a.b_c-d"},
      {"first .kestrune/autoresearch/one/ then .kestrune/autoresearch/two/", "one"},
      {"skips .kestrune/autoresearch/-bad to .kestrune/autoresearch/good", "good"},
      {"captures dots: .kestrune/autoresearch/a..b/", "a..b"},
      {"/w/autoresearch/abc/", std::nullopt},          // no .kestrune in front
      {"/w/kestrune/autoresearch/abc/", std::nullopt},  // no dot before kestrune
      {".Kestrune/AutoResearch/abc/", std::nullopt},    // case-sensitive
      {"plain goal", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(goalTextTaskID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestrune::autoresearch::detail
