/*
 * Runs MatchSlashGlob over a table of path, pattern and expected result, covering wildcards,
 * classes, braces, "**", cleaning and escapes.
 */
#include "fileutil/glob.h"

#include <gtest/gtest.h>

namespace kestrune::fileutil {
namespace {

TEST(MatchSlashGlob, Table) {
  struct Case {
    const char* path;
    const char* pattern;
    bool want;
  } cases[] = {
      {"notes.txt", "**/*.txt", true},
      {"a/b/notes.txt", "**/*.txt", true},
      {"src/a/b/c.go", "src/**", true},
      {"src", "src/**", true},
      {"dir/file.txt", "*.txt", false},
      {"file.txt", "*.txt", true},
      {"a/b", "a/?", true},
      {"a/bc", "a/?", false},
      {"x.go", "*.{go,rs}", true},
      {"x.rs", "*.{go,rs}", true},
      {"x.py", "*.{go,rs}", false},
      {"src/x/y.c", "{src,lib}/**/*.c", true},
      {"lib/y.c", "{src,lib}/**/*.c", true},
      {"a1", "a[0-9]", true},
      {"ab", "a[!0-9]", true},
      {"a1", "a[^0-9]", false},
      {"a/b/c/d", "a/**/d", true},
      {"a/d", "a/**/d", true},
      {"a/b/c/e", "a/**/d", false},
      {"./a//b/", "a/b", true},
      {"a/x/../b", "a/b", true},
      {"a/b", "./a/b", true},
      {"a/b", "a/[", false},
      {"a/b", "a/{b", false},
      {"a/b", "a/b}", false},
      {"a*b", "a\\*b", true},
      {"axb", "a\\*b", false},
      {"a/b/c", "a/*/c", true},
      {"a/b/x/c", "a/*/c", false},
      {"deep/er/file.md", "**", true},
  };
  // Rows are independent, and the printed path and pattern tell which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(MatchSlashGlob(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
}

}  // namespace
}  // namespace kestrune::fileutil
